#include "attachments/file_name.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "url/percent_encoding.hpp"

namespace velmo::attachments {
namespace {

using Text = std::u32string;

// A longer "extension" is taken as part of the stem when variants are made, so that the stem
// keeps room for a beginning of its own.
constexpr std::size_t kMaxVariantExtBytes = 200;

constexpr std::u32string_view kDevicePrefix = U"attachment-";
constexpr std::u32string_view kFallback = U"attachment";

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Ill-formed UTF-8 becomes U+FFFD.
Text decode(std::string_view bytes) {
  Text text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto unit = url::next_utf8_unit(bytes, i);
    text.push_back(unit.code_point);
    i += unit.length;
  }
  return text;
}

// One character of a name as decode reads it, with the bytes it came from.
struct Unit {
  char32_t c;
  std::size_t begin, end;
};

Unit unit_at(std::string_view bytes, std::size_t at) {
  const auto unit = url::next_utf8_unit(bytes, at);
  return {unit.code_point, at, at + unit.length};
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The character that ends at `end`, where one ends. Every byte that is not a continuation byte
// begins a character and none is longer than four bytes, so reading forward from the nearest such
// byte at most three back finds it; when there is none, the last byte is a U+FFFD of its own, as
// each continuation byte read from there is.
Unit unit_before(std::string_view bytes, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && at + 4 > end && is_continuation(bytes[at])) --at;
  Unit unit = unit_at(bytes, at);
  while (unit.end < end) unit = unit_at(bytes, unit.end);
  return unit;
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

// Fits `text`, whose end is already safe, to the limits. A name that is cut (here or before, when
// `cut` says so) is cut from the front and its new beginning made safe; an uncut one stays as it
// is. `max_bytes` leaves room for the device prefix and a little more.
Text fit(std::u32string_view text, std::size_t max_chars, std::size_t max_bytes, bool cut) {
  Text kept = keep_end(text, max_chars, max_bytes);
  if (cut || kept.size() < text.size()) {
    const auto start =
        std::find_if(kept.begin(), kept.end(), [](char32_t c) { return c != U'.' && !is_white_space(c); });
    kept.erase(kept.begin(), start);
  }
  if (kept.empty()) return Text(kFallback);
  if (!is_device_name(kept)) return kept;
  return Text(kDevicePrefix) + keep_end(kept, max_chars - kDevicePrefix.size(), max_bytes - kDevicePrefix.size());
}

// White space that the replacement leaves as it is, and so trims.
bool is_trimmed_space(char32_t c) {
  return is_white_space(c) && !is_replaced(c);
}

}  // namespace

// The trims read only the ends of the name and the cut only its last characters, so a name of any
// length (the bridge bounds a call) costs one walk over what is trimmed and a few hundred bytes.
std::string sanitize_file_name(std::string_view name) {
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos)
    name.remove_prefix(separator + 1);

  std::size_t end = name.size();
  for (Unit u{}; end > 0 && is_trimmed_space((u = unit_before(name, end)).c);) end = u.begin;
  for (Unit u{}; end > 0 && ((u = unit_before(name, end)).c == U'.' || u.c == U' ');) end = u.begin;
  std::size_t begin = 0;
  for (Unit u{}; begin < end && is_trimmed_space((u = unit_at(name, begin)).c);) begin = u.end;
  while (begin < end && name[begin] == '.') ++begin;
  if (begin >= end) return encode(kFallback);

  // One character more than a safe name holds tells whether it is cut.
  Text kept;
  std::size_t at = end;
  while (at > begin && kept.size() <= kMaxNameChars) {
    const Unit u = unit_before(name, at);
    kept.push_back(is_replaced(u.c) ? U'_' : u.c);
    at = u.begin;
  }
  std::reverse(kept.begin(), kept.end());
  return encode(fit(kept, kMaxNameChars, kMaxNameBytes, at > begin));
}

bool opens_directly(std::string_view safe_name) {
  constexpr std::array<std::string_view, 25> kTypes = {
      "pdf", "txt", "csv",  "rtf", "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "odt", "ods", "odp",
      "png", "jpg", "jpeg", "gif", "bmp", "tif",  "tiff", "webp", "heic", "ics",  "vcf", "zip"};
  const auto dot = safe_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == safe_name.size()) return false;
  const std::string extension = ascii_lowered(safe_name.substr(dot + 1));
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
  if (kept.size() > budget) kept = encode(fit(decode(stem), std::numeric_limits<std::size_t>::max(), budget, true));
  return kept + suffix + std::string(extension);
}

}  // namespace velmo::attachments
