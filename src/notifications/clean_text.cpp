/*
 * Cleans and shortens text by walking it one Unicode scalar at a time through next_scalar, which
 * advances on valid and invalid bytes alike, so both loops end. clean_text collects the scalars it
 * keeps and encodes them again, so invalid bytes come out as U+FFFD; cut_text only counts and
 * slices the original bytes, leaving line breaks as they are.
 */
#include "notifications/clean_text.hpp"

#include <glib.h>

#include <vector>

namespace velmo::notifications {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `at`, advancing it; a byte that starts no valid sequence is U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {  // GLib would refuse a NUL, which is a control like any other
    ++at;
    return lead;
  }
  const char* start = text.data() + at;
  const auto value = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - at));
  // -1 is an invalid sequence, -2 one cut off by the end of the text. Skipping a single byte makes
  // the two bytes E2 82 at the end two replacements.
  if (value == static_cast<gunichar>(-1) || value == static_cast<gunichar>(-2)) {
    ++at;
    return kReplacement;
  }
  at += static_cast<std::size_t>(g_utf8_next_char(start) - start);
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

bool is_control(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159);
}

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
  // Keeps `limit - 1` below from wrapping around.
  if (limit == 0) limit = 1;
  std::vector<char32_t> kept;
  kept.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = next_scalar(text, at);
    if (is_control(c) || is_white_space(c)) {
      // A gap is only remembered here and written before the next kept character, so neither end
      // gets one: "\t Hi \n you " becomes "Hi you".
      pending_space = !kept.empty();
      continue;
    }
    if (pending_space) kept.push_back(U' ');
    pending_space = false;
    kept.push_back(c);
  }
  if (kept.size() > limit) {
    // With limit 4, "Hi you" keeps "Hi " and becomes "Hi …".
    kept.resize(limit - 1);
    kept.push_back(U'\u2026');
  }
  std::string out;
  out.reserve(kept.size());
  for (char32_t c : kept) append_utf8(out, c);
  return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  std::size_t count = 0, cut_at = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    // Where the last allowed character starts; "…" takes its place if the text proves too long.
    if (count == limit - 1) cut_at = at;
    (void)next_scalar(text, at);
  }
  if (count <= limit) return std::string(text);
  return std::string(text.substr(0, cut_at)) + "\u2026";
}

}  // namespace velmo::notifications
