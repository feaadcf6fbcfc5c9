/*
 * Folds and trims UTF-8 text through ICU, and lends the same folding to SQL so that stored and
 * typed text compare alike. Pure ASCII takes a shortcut, and text that ICU cannot take or convert
 * comes back unchanged, so folding and trimming report no error.
 */
#include "outbox/case_fold.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "cache/connection.hpp"

namespace velmo::outbox {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU takes lengths as int32_t, so a text over 2147483647 bytes has to be turned away before the
// casts below.
bool too_long_for_icu(std::string_view text) {
  return text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

std::string fold_case(std::string_view text) {
  if (too_long_for_icu(text)) return std::string(text);
  if (is_ascii(text)) {  // most addresses and names: ICU would map exactly A-Z here
    return ascii_lowered(text);
  }
  std::string folded;
  folded.reserve(text.size());
  icu::StringByteSink<std::string> sink(&folded);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return folded;
}

std::string_view trim_white_space(std::string_view text) {
  if (too_long_for_icu(text)) return text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT sets c negative on ill-formed bytes; they end the trimming and stay in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // The result points into the caller's bytes. " a " gives start 1 and end 2; all-blank text gives
  // start == end, an empty view.
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

Result<void> define_fold_function(cache::Connection& connection) {
  return connection.define_text_function(kFoldFunction, fold_case);
}

}  // namespace velmo::outbox
