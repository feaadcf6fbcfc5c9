/*
 * Picks the deep links out of program arguments and hands them to the interface, or holds them
 * until it asks. links_from_args drops arguments that are not valid UTF-8, trims the rest and
 * keeps what is_deep_link accepts. deliver_links and take_pending_links work on the one shared
 * queue, with its mutex and ready flag, through the helpers of base/page_queue.hpp. Trimming and
 * validation share the decoder decode_at, which needs an index inside the text.
 */
#include "links/pending_links.hpp"

#include <cstdint>

#include "base/ascii.hpp"

namespace velmo::links {
namespace {

// The code point at `text[i]` and its length in bytes; invalid UTF-8 reads as one U+FFFD byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // A continuation byte (0x80 to 0xBF) fits no pattern and gets 0, so it is refused as a lead.
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {0xFFFD, 1};
  // The shifted mask keeps the payload bits of the lead. For E2 80 83 it is 0x0F: 2, then 0x80,
  // then 0x2003, which is white space.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, length};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, length] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  // Scans forward, since decode_at can only start at a lead byte; white space between words is
  // passed over and stays in the result.
  for (std::size_t i = begin; i < text.size();) {
    const auto [cp, length] = decode_at(text, i);
    i += length;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_deep_link(std::string_view text) {
  if (text.size() > kMaxDeepLinkBytes) return false;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = text.substr(0, colon);
  return equal_ignoring_ascii_case(scheme, "mailto") || equal_ignoring_ascii_case(scheme, "velmomail");
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_at(text, i);
    // A real U+FFFD in the text takes three bytes, so length 1 tells a failed decode from it.
    if (cp == 0xFFFD && length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::vector<std::string> links_from_args(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) continue;  // not text: no link
    const auto trimmed = trim_white_space(args[i]);
    if (is_deep_link(trimmed)) links.emplace_back(trimmed);
  }
  return links;
}

void deliver_links(PendingLinks& pending, std::vector<std::string> links, const LinkEmitter& emit) {
  // Returns before the lock and the emitter, so no empty batch is sent.
  if (links.empty()) return;
  deliver_or_queue(pending.mutex, pending.ui_ready, pending.links, std::move(links),
                   [&](const std::vector<std::string>& batch) { return emit(Json(batch)); });
}

std::vector<std::string> take_pending_links(PendingLinks& pending) {
  return take_queued(pending.mutex, pending.ui_ready, pending.links);
}

}  // namespace velmo::links
