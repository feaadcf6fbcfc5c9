#include "attachments/file_name.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "url/percent_encoding.hpp"

namespace velmo::attachments {
namespace {

using Text = std::u32string;

// Only the end of a name can reach the safe name: a few thousand bytes cover every character of
// it, so a page that sends a huge name costs no more than one that sends a long one.
constexpr std::size_t kScanBytes = 4096;
// A longer "extension" is taken as part of the stem when variants are made, so that the stem
// keeps room for a beginning of its own.
constexpr std::size_t kMaxVariantExtBytes = 200;

constexpr std::u32string_view kDevicePrefix = U"attachment-";
constexpr std::u32string_view kFallback = U"attachment";

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Ill-formed UTF-8 becomes U+FFFD first, so the loop reads well-formed sequences only.
Text decode(std::string_view bytes) {
  std::string valid;
  url::append_utf8_replacing_invalid(valid, bytes);
  Text text;
  text.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    text.push_back(c);
    i += length;
  }
  return text;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    const std::size_t length = utf8_length(c);
    if (length == 1) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(kLead[length] | (c >> (6 * (length - 1)))));
    for (std::size_t k = length - 1; k > 0; --k) out.push_back(static_cast<char>(0x80 | ((c >> (6 * (k - 1))) & 0x3F)));
  }
  return out;
}

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_replaced(char32_t c) {
  constexpr std::u32string_view kReserved = U"\"*:<>?|";
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || kReserved.find(c) != std::u32string_view::npos;
}

char32_t ascii_upper(char32_t c) {
  return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

// CON, PRN, AUX, NUL, COM0-COM9 and LPT0-LPT9 as the text before the first ".", in any ASCII case.
bool is_device_name(std::u32string_view name) {
  const auto stem = name.substr(0, name.find(U'.'));
  Text upper(stem.size(), U' ');
  std::transform(stem.begin(), stem.end(), upper.begin(), ascii_upper);
  if (upper == U"CON" || upper == U"PRN" || upper == U"AUX" || upper == U"NUL") return true;
  return upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT")) && upper[3] >= U'0' &&
         upper[3] <= U'9';
}

// The end of `text` within both limits.
Text keep_end(std::u32string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t start = text.size();
  std::size_t bytes = 0;
  while (start > 0 && text.size() - start < max_chars && bytes + utf8_length(text[start - 1]) <= max_bytes) {
    bytes += utf8_length(text[start - 1]);
    --start;
  }
  return Text(text.substr(start));
}

// Cuts `text`, whose end is already safe, to the limits from the front, then makes the new
// beginning safe. `max_bytes` leaves room for the device prefix and a little more.
Text fit(std::u32string_view text, std::size_t max_chars, std::size_t max_bytes) {
  Text kept = keep_end(text, max_chars, max_bytes);
  const auto start = std::find_if(kept.begin(), kept.end(), [](char32_t c) { return c != U'.' && !is_white_space(c); });
  kept.erase(kept.begin(), start);
  if (kept.empty()) return Text(kFallback);
  if (!is_device_name(kept)) return kept;
  return Text(kDevicePrefix) + keep_end(kept, max_chars - kDevicePrefix.size(), max_bytes - kDevicePrefix.size());
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (name.size() > kScanBytes) name.remove_prefix(name.size() - kScanBytes);
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos)
    name.remove_prefix(separator + 1);

  Text text = decode(name);
  std::replace_if(text.begin(), text.end(), is_replaced, U'_');
  const auto first = std::find_if_not(text.begin(), text.end(), is_white_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white_space).base();
  text = first < last ? Text(first, last) : Text();
  text.erase(0, std::min(text.find_first_not_of(U'.'), text.size()));
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
  if (text.empty()) return encode(kFallback);
  return encode(fit(text, kMaxNameChars, kMaxNameBytes));
}

bool opens_directly(std::string_view safe_name) {
  constexpr std::array<std::string_view, 25> kTypes = {
      "pdf", "txt", "csv",  "rtf", "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "odt", "ods", "odp",
      "png", "jpg", "jpeg", "gif", "bmp", "tif",  "tiff", "webp", "heic", "ics",  "vcf", "zip"};
  const auto dot = safe_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == safe_name.size()) return false;
  std::string extension(safe_name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kTypes.begin(), kTypes.end(), extension) != kTypes.end();
}

std::string name_variant(std::string_view safe_name, std::string_view label) {
  std::string_view stem = safe_name;
  std::string_view extension;
  if (const auto dot = safe_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = safe_name.substr(0, dot);
    extension = safe_name.substr(dot);
  }
  if (extension.size() > kMaxVariantExtBytes) {
    stem = safe_name;
    extension = {};
  }
  const std::string suffix = " (" + std::string(label) + ")";
  const std::size_t budget = kMaxNameBytes - suffix.size() - extension.size();
  std::string kept(stem);
  if (kept.size() > budget) kept = encode(fit(decode(stem), std::numeric_limits<std::size_t>::max(), budget));
  return kept + suffix + std::string(extension);
}

}  // namespace velmo::attachments
