/*
 * Turns a UTF-8 domain name into its ASCII form, with ICU supplying normalization and character
 * properties. An all-ASCII name is lower-cased and returned at once. Any other name runs through
 * fixed stages: decode to code points, map through the range table, normalize to NFC, split at
 * dots, decode and validate each label, then re-encode. The Bidi check has to wait until all
 * labels are known, because one right-to-left label puts every label under the rule. On this
 * longer path nothing is appended to the output before these checks have passed.
 */
#include "url/idna.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ascii.hpp"
#include "url/punycode.hpp"

namespace velmo::url {
namespace {

// IdnaRange stores its status as a plain byte that is compared with these values, so the numbers
// must agree with those in the table.
enum Status : std::uint8_t { kValid = 0, kDeviation = 1, kMapped = 2, kIgnored = 3, kDisallowed = 4 };

// A range runs from `first` up to the next entry's `first`. `offset` and `length` select a slice
// of kIdnaMappings and are read only for kMapped.
struct IdnaRange {
  char32_t first;
  std::uint8_t status;
  std::uint16_t offset;
  std::uint8_t length;
};

#include "url/idna_table.inc"

// Finds the first range that starts after `c` and steps back one. With starts 0, 0x41 and 0x5B,
// 0x50 stops at 0x5B and yields the 0x41 range. The table must be sorted and start at 0, or the
// step back would leave the array.
const IdnaRange& lookup(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kIdnaRanges), std::end(kIdnaRanges), c,
                                    [](char32_t value, const IdnaRange& range) { return value < range.first; });
  return *(it - 1);
}

// Strict decoder: the first ill-formed sequence fails the whole domain instead of becoming U+FFFD.
bool decode_utf8(std::string_view in, std::u32string& out) {
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    char32_t c;
    int extra;
    if (lead < 0x80) {
      c = lead, extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      c = lead & 0x1F, extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = lead & 0x0F, extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      c = lead & 0x07, extra = 3;
    } else {
      return false;
    }
    // A sequence cut off by the end of input fails here, before the loop reads its continuation
    // bytes.
    if (i + static_cast<std::size_t>(extra) >= in.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. The bytes E0 80 80, for
    // example, decode to 0, which is below 0x800. Overlong two-byte forms were already stopped by
    // the lead byte starting at 0xC2.
    if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    out += c;
    i += extra + 1;
  }
  return true;
}

void append_utf8(std::u32string_view in, std::string& out) {
  for (char32_t c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// NFC through ICU, which works on UTF-16.
bool to_nfc(const std::u32string& in, std::u32string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  std::u16string utf16;
  utf16.reserve(in.size() + 8);
  for (char32_t c : in) {
    if (c < 0x10000) {
      utf16 += static_cast<char16_t>(c);
    } else {
      // Splits into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      utf16 += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  // Normalizing can lengthen the text, hence the spare room. If the result still did not fit, ICU
  // would report an error and the function would return false.
  std::u16string normalized(utf16.size() * 3 + 16, u'\0');
  const int32_t length = unorm2_normalize(nfc, utf16.data(), static_cast<int32_t>(utf16.size()), normalized.data(),
                                          static_cast<int32_t>(normalized.size()), &status);
  if (U_FAILURE(status)) return false;
  out.clear();
  for (int32_t i = 0; i < length; ++i) {
    char32_t c = normalized[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      // The reverse of the split above. The unit after a high surrogate is taken as its low half,
      // which holds because the UTF-16 was built from whole code points.
      c = 0x10000 + ((c - 0xD800) << 10) + (normalized[i + 1] - 0xDC00);
      ++i;
    }
    out += c;
  }
  return true;
}

bool is_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

int joining_type(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
}

// The CONTEXTJ rules for ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER.
bool joiners_allowed(const std::u32string& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    // Combining class 9 is the virama class; after such a character both joiners are accepted.
    if (i > 0 && u_getCombiningClass(static_cast<UChar32>(label[i - 1])) == 9) continue;  // after a virama
    // The joining-type context below can only permit the non-joiner, so a ZERO WIDTH JOINER
    // without a virama fails.
    if (c == 0x200D) return false;
    // (L|D) T* ZWNJ T* (R|D)
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
      const int type = joining_type(label[j]);
      if (type == U_JT_TRANSPARENT) continue;
      before = type == U_JT_LEFT_JOINING || type == U_JT_DUAL_JOINING;
      break;
    }
    bool after = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      const int type = joining_type(label[j]);
      if (type == U_JT_TRANSPARENT) continue;
      after = type == U_JT_RIGHT_JOINING || type == U_JT_DUAL_JOINING;
      break;
    }
    if (!before || !after) return false;
  }
  return true;
}

bool is_rtl_label(const std::u32string& label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    const auto d = u_charDirection(static_cast<UChar32>(c));
    return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER;
  });
}

// The six conditions of the Bidi Rule for one label of a Bidi domain name.
bool satisfies_bidi_rule(const std::u32string& label) {
  if (label.empty()) return true;
  auto dir = [](char32_t c) { return u_charDirection(static_cast<UChar32>(c)); };
  const auto first = dir(label[0]);
  if (first != U_LEFT_TO_RIGHT && first != U_RIGHT_TO_LEFT && first != U_RIGHT_TO_LEFT_ARABIC) return false;
  // Trailing nonspacing marks are skipped, since the rule on how a label may end looks at the last
  // character before them.
  std::size_t end = label.size();
  while (end > 0 && dir(label[end - 1]) == U_DIR_NON_SPACING_MARK) --end;
  if (end == 0) return false;
  const auto last = dir(label[end - 1]);
  if (first == U_LEFT_TO_RIGHT) {
    for (char32_t c : label) {
      const auto d = dir(c);
      if (d != U_LEFT_TO_RIGHT && d != U_EUROPEAN_NUMBER && d != U_EUROPEAN_NUMBER_SEPARATOR &&
          d != U_COMMON_NUMBER_SEPARATOR && d != U_EUROPEAN_NUMBER_TERMINATOR && d != U_OTHER_NEUTRAL &&
          d != U_BOUNDARY_NEUTRAL && d != U_DIR_NON_SPACING_MARK)
        return false;
    }
    return last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER;
  }
  bool has_en = false, has_an = false;
  for (char32_t c : label) {
    const auto d = dir(c);
    if (d != U_RIGHT_TO_LEFT && d != U_RIGHT_TO_LEFT_ARABIC && d != U_ARABIC_NUMBER && d != U_EUROPEAN_NUMBER &&
        d != U_EUROPEAN_NUMBER_SEPARATOR && d != U_COMMON_NUMBER_SEPARATOR && d != U_EUROPEAN_NUMBER_TERMINATOR &&
        d != U_OTHER_NEUTRAL && d != U_BOUNDARY_NEUTRAL && d != U_DIR_NON_SPACING_MARK)
      return false;
    has_en |= d == U_EUROPEAN_NUMBER;
    has_an |= d == U_ARABIC_NUMBER;
  }
  // European and Arabic digits may each appear in a right-to-left label, but not together.
  if (has_en && has_an) return false;
  return last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC || last == U_EUROPEAN_NUMBER ||
         last == U_ARABIC_NUMBER;
}

// Validity criteria that do not depend on the other labels.
bool label_is_valid(const std::u32string& label, bool from_punycode) {
  if (label.empty()) return true;
  if (from_punycode) {
    // Only labels out of Punycode need this test; the others were cut from text that is already
    // normalized.
    std::u32string normalized;
    if (!to_nfc(label, normalized) || normalized != label) return false;
  }
  if (label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') return false;
  if (is_mark(label[0])) return false;
  for (char32_t c : label) {
    if (c == '.') return false;
    // Mapping has been done by now, so a character still marked as mapped or ignored can only come
    // from a Punycode label, and it makes that label invalid.
    const auto status = lookup(c).status;
    if (status != kValid && status != kDeviation) return false;
  }
  return joiners_allowed(label);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
  if (is_ascii(domain)) {
    // `out` may already hold text, so only the part appended here is lower-cased.
    const std::size_t from = out.size();
    out.append(domain);
    for (std::size_t i = from; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
    return true;
  }
  std::u32string input;
  if (!decode_utf8(domain, input)) return false;
  std::u32string mapped;
  mapped.reserve(input.size());
  for (char32_t c : input) {
    const IdnaRange& range = lookup(c);
    switch (range.status) {
      case kValid:
      case kDeviation:
        // Deviation characters such as "ß" are kept as they are, which is what makes the
        // processing non-transitional.
        mapped += c;
        break;
      case kMapped:
        mapped.append(kIdnaMappings + range.offset, range.length);
        break;
      case kIgnored:
        break;
      default:
        return false;
    }
  }
  // Normalization follows mapping because mapped text need not be in NFC, and the split comes
  // later still because mapping can produce dots, as it does for U+3002.
  std::u32string normalized;
  if (!to_nfc(mapped, normalized)) return false;

  std::vector<std::u32string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = normalized.find(U'.', start);
    // Empty labels are kept: "é." splits into "é" and "", and the join below writes the final dot
    // again.
    std::u32string label = normalized.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    bool from_punycode = false;
    if (label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') {
      std::string encoded;
      for (char32_t c : std::u32string_view(label).substr(4)) {
        if (c >= 0x80) return false;
        encoded += static_cast<char>(c);
      }
      std::u32string decoded;
      if (!punycode_decode(encoded, decoded) || decoded.empty()) return false;
      // A label that decodes to pure ASCII had no need of Punycode, so it is refused.
      if (std::all_of(decoded.begin(), decoded.end(), [](char32_t c) { return c < 0x80; })) return false;
      label = std::move(decoded);
      from_punycode = true;
    }
    if (!label_is_valid(label, from_punycode)) return false;
    labels.push_back(std::move(label));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  if (std::any_of(labels.begin(), labels.end(), is_rtl_label)) {
    if (!std::all_of(labels.begin(), labels.end(), satisfies_bidi_rule)) return false;
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    const auto& label = labels[i];
    // The choice is made label by label: "bücher.de" becomes "xn--bcher-kva.de", with "de" copied
    // unchanged.
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      append_utf8(label, out);
    } else {
      out += "xn--";
      if (!punycode_encode(label, out)) return false;
    }
  }
  return true;
}

}  // namespace velmo::url
