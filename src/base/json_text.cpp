#include "base/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/verify.hpp"

namespace velmo {
namespace {

static_assert(std::endian::native == std::endian::little, "the scans read bytes into words low byte first");

// Bytes a string holds as they are in compact text ("plain"): printable ASCII but the quote and the
// backslash. Control bytes are escaped; bytes from 128 on begin UTF-8 sequences.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The first byte of the word that is not plain (8 when all are), by bit tricks: a byte below 0x20
// borrows in the subtraction, a quote or a backslash leaves a zero byte that borrows, a byte from
// 0x80 on shows its high bit. A borrow only reaches the bytes above the one that caused it, so the
// lowest flagged byte is the first that is not plain.
[[gnu::always_inline]] inline std::size_t first_stop(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t stop = ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | word) & kHighs;
  return stop == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(stop)) / 8;
}

// How many bytes from `at` on are plain: sixteen at a time, then eight, then the last few (one by
// one when there are fewer than eight in all). Never reads outside the `size` bytes. With kCopy the
// bytes read also go to `out`, whole blocks at a time, so that up to 16 bytes past the run are
// written: `out` must have room for the run and 16 more.
template <bool kCopy>
[[gnu::always_inline]] inline std::size_t scan_plain(const unsigned char* at, std::size_t size, char* out) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (size - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
    // Compared as signed bytes, those from 0x80 on are below the space too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                      _mm_cmplt_epi8(block, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at + i, 8);
    if constexpr (kCopy) std::memcpy(out + i, &word, 8);
    const std::size_t stop = first_stop(word);
    if (stop < 8) return i + stop;
    i += 8;
  }
  if (i == size) return i;
  if (size >= 8) {
    // The last eight bytes again, those already seen shifted out; the zero bytes shifted in stop.
    std::uint64_t word;
    std::memcpy(&word, at + size - 8, 8);
    word >>= 8 * (8 - (size - i));
    if constexpr (kCopy) std::memcpy(out + i, &word, 8);
    return i + std::min(first_stop(word), size - i);
  }
  while (i < size && kPlain[at[i]]) {
    if constexpr (kCopy) out[i] = static_cast<char>(at[i]);
    ++i;
  }
  return i;
}

[[gnu::always_inline]] inline std::size_t plain_run(const unsigned char* at, std::size_t size) {
  return scan_plain<false>(at, size, nullptr);
}

// The length of the well-formed UTF-8 sequence that starts at `at` (a byte from 128 on), or 0.
// The ranges of Unicode's table of well-formed sequences: no overlong form, no surrogate, nothing
// above U+10FFFF. The parser refuses, and the writer replaces, exactly the others.
std::size_t utf8_sequence(const unsigned char* at, std::size_t size) {
  const unsigned char lead = at[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (size < length || at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  return length;
}

// The short escapes of the writer; control bytes without one are written \u00xx.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not the writer's
}

// A key of a checked text with its escapes undone; only the writer's escapes occur in it.
std::string unescaped(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\') {
      out += key[i];
      continue;
    }
    const char c = key[++i];
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u':
        out += static_cast<char>(hex_digit(static_cast<unsigned char>(key[i + 3])) * 16 +
                                 hex_digit(static_cast<unsigned char>(key[i + 4])));
        i += 4;
        break;
      default: out += c; break;  // the quote and the backslash
    }
  }
  return out;
}

// a < b by unsigned bytes, as std::string orders keys; inline, since keys are short.
bool before(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// Reads the compact text with a stack of its own; every method moves past what it accepts.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : m_bytes(reinterpret_cast<const unsigned char*>(text.data())), m_size(text.size()) {}

  bool whole_value() {
    bool value_next = true;
    for (;;) {
      if (value_next) {
        if (m_at == m_size) return false;
        const unsigned char c = m_bytes[m_at];
        if (c == '{' || c == '[') {
          if (m_depth == kMaxJsonDepth) return false;
          m_open[m_depth++] = Open{nullptr, 0, c == '{', false, false};
          ++m_at;
          if (m_at < m_size && m_bytes[m_at] == (c == '{' ? '}' : ']')) {
            ++m_at;
            --m_depth;
            value_next = false;
          } else if (c == '{' && !key()) {
            return false;
          }
          continue;
        }
        if (!scalar()) return false;
        value_next = false;
      }
      if (m_depth == 0) return m_at == m_size;
      if (m_at == m_size) return false;
      const Open& top = m_open[m_depth - 1];
      const unsigned char c = m_bytes[m_at++];
      if (c == ',') {
        if (top.object && !key()) return false;
        value_next = true;
      } else if (c == (top.object ? '}' : ']')) {
        --m_depth;
      } else {
        return false;
      }
    }
  }

 private:
  // Plain data, left unset until used: a check of a short text must not pay for clearing 256.
  struct Open {
    const char* last_key;  // as written, without its quotes
    std::size_t last_key_size;
    bool object;
    bool has_key;
    bool last_escaped;
  };

  // A key and its colon; keys come in strictly ascending order of their bytes.
  bool key() {
    if (m_at == m_size || m_bytes[m_at] != '"') return false;
    const std::size_t from = m_at + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    const std::string_view name(reinterpret_cast<const char*>(m_bytes) + from, m_at - 1 - from);
    Open& top = m_open[m_depth - 1];
    if (top.has_key) {
      const std::string_view last(top.last_key, top.last_key_size);
      const bool ascending = escaped || top.last_escaped ? unescaped(last) < unescaped(name) : before(last, name);
      if (!ascending) return false;
    }
    top.last_key = name.data();
    top.last_key_size = name.size();
    top.has_key = true;
    top.last_escaped = escaped;
    if (m_at == m_size || m_bytes[m_at] != ':') return false;
    ++m_at;
    return true;
  }

  bool string(bool& escaped) {
    // The position in a local: the bytes read through `m_bytes` could alias the member.
    const unsigned char* const bytes = m_bytes;
    const std::size_t size = m_size;
    std::size_t at = m_at + 1;  // past the opening quote
    for (;;) {
      at += plain_run(bytes + at, size - at);
      if (at == size) return false;
      const unsigned char c = bytes[at];
      if (c == '"') {
        m_at = at + 1;
        return true;
      }
      if (c >= 0x80) {
        // Two-byte sequences, the most common, without the general look.
        if (c >= 0xC2 && c <= 0xDF && size - at >= 2 && (bytes[at + 1] & 0xC0) == 0x80) {
          at += 2;
          continue;
        }
        const std::size_t length = utf8_sequence(bytes + at, size - at);
        if (length == 0) return false;
        at += length;
      } else if (c == '\\') {
        m_at = at;
        if (!escape()) return false;
        at = m_at;
        escaped = true;
      } else {
        return false;  // a control byte the writer escapes
      }
    }
  }

  // An escape the writer writes: the short ones, and \u00xx for a control byte that has none.
  bool escape() {
    if (m_size - m_at < 2) return false;
    const unsigned char c = m_bytes[m_at + 1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      m_at += 2;
      return true;
    }
    if (c != 'u' || m_size - m_at < 6 || m_bytes[m_at + 2] != '0' || m_bytes[m_at + 3] != '0') return false;
    const int high = hex_digit(m_bytes[m_at + 4]);
    const int low = hex_digit(m_bytes[m_at + 5]);
    if (high < 0 || high > 1 || low < 0) return false;
    if (short_escape(static_cast<unsigned char>(high * 16 + low)) != 0) return false;
    m_at += 6;
    return true;
  }

  bool word(std::string_view word) {
    if (m_size - m_at < word.size() || std::memcmp(m_bytes + m_at, word.data(), word.size()) != 0) return false;
    m_at += word.size();
    return true;
  }

  bool scalar() {
    switch (m_bytes[m_at]) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool digit() const { return m_at < m_size && m_bytes[m_at] >= '0' && m_bytes[m_at] <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++m_at;
    return true;
  }

  // A number as the writer writes it: an integer within 64 bits (signed, or unsigned when not
  // negative) in its shortest form, or a fraction exactly as the writer writes the double it reads as.
  bool number() {
    const std::size_t from = m_at;
    if (m_bytes[m_at] == '-') ++m_at;
    if (!digit()) return false;
    if (m_bytes[m_at] == '0')
      ++m_at;
    else
      digits();
    bool fraction = false;
    if (m_at < m_size && m_bytes[m_at] == '.') {
      ++m_at;
      if (!digits()) return false;
      fraction = true;
    }
    if (m_at < m_size && (m_bytes[m_at] == 'e' || m_bytes[m_at] == 'E')) {
      ++m_at;
      if (m_at < m_size && (m_bytes[m_at] == '+' || m_bytes[m_at] == '-')) ++m_at;
      if (!digits()) return false;
      fraction = true;
    }
    const char* const first = reinterpret_cast<const char*>(m_bytes) + from;
    const char* const last = reinterpret_cast<const char*>(m_bytes) + m_at;
    if (!fraction) {
      if (last - first == 2 && first[0] == '-' && first[1] == '0') return false;  // read as 0
      if (last - first <= 18) return true;  // 18 digits fit either way
      if (first[0] == '-') {
        std::int64_t value;
        const auto [end, error] = std::from_chars(first, last, value);
        return error == std::errc() && end == last;
      }
      std::uint64_t value;
      const auto [end, error] = std::from_chars(first, last, value);
      return error == std::errc() && end == last;
    }
    double value;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || !std::isfinite(value)) return false;
    std::array<char, 64> written;
    const char* const written_end = nlohmann::detail::to_chars(written.data(), written.data() + written.size(), value);
    return std::string_view(written.data(), static_cast<std::size_t>(written_end - written.data())) ==
           std::string_view(first, static_cast<std::size_t>(last - first));
  }

  const unsigned char* m_bytes;
  std::size_t m_size;
  std::size_t m_at = 0;
  std::size_t m_depth = 0;
  Open m_open[kMaxJsonDepth];
};

}  // namespace

std::optional<CompactJson> CompactJson::check(std::string_view text) {
  Checker checker(text);
  if (!checker.whole_value()) return std::nullopt;
  return CompactJson(text);
}

std::optional<StoredJson> StoredJson::read(std::string_view text) {
  StoredJson stored;
  stored.m_compact = CompactJson::check(text);
  if (stored.m_compact) return stored;
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  stored.m_parsed = std::move(*parsed);
  return stored;
}

void JsonWriter::grow(std::size_t size) {
  m_out.resize(std::max(m_out.size() * 2, m_used + size + 1024));
}

void JsonWriter::before_value() {
  if (m_levels.empty()) {
    VELMO_VERIFY(!m_done);
    return;
  }
  Level& level = m_levels.back();
  switch (level) {
    case Level::ArrayFirst: level = Level::ArrayNext; break;
    case Level::ArrayNext: put(','); break;
    case Level::ObjectValue: level = Level::ObjectNextKey; break;
    default: VELMO_VERIFY(false && "a value where a key belongs");
  }
}

void JsonWriter::after_value() {
  if (m_levels.empty()) m_done = true;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  put('[');
  m_levels.push_back(Level::ArrayFirst);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  VELMO_VERIFY(!m_levels.empty() && (m_levels.back() == Level::ArrayFirst || m_levels.back() == Level::ArrayNext));
  m_levels.pop_back();
  put(']');
  after_value();
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  put('{');
  m_levels.push_back(Level::ObjectFirstKey);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  VELMO_VERIFY(!m_levels.empty() &&
               (m_levels.back() == Level::ObjectFirstKey || m_levels.back() == Level::ObjectNextKey));
  m_levels.pop_back();
  put('}');
  after_value();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  VELMO_VERIFY(!m_levels.empty() &&
               (m_levels.back() == Level::ObjectFirstKey || m_levels.back() == Level::ObjectNextKey));
  if (m_levels.back() == Level::ObjectNextKey) put(',');
  append_string(name);
  put(':');
  m_levels.back() = Level::ObjectValue;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_string(text);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  after_value();
  return *this;
}

JsonWriter& JsonWriter::optional_integer(std::optional<std::int64_t> value) {
  return value ? integer(*value) : null();
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  value ? append("true", 4) : append("false", 5);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  append("null", 4);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::compact(CompactJson text) {
  before_value();
  append(text.view().data(), text.view().size());
  after_value();
  return *this;
}

JsonWriter& JsonWriter::stored(const StoredJson& text) {
  return text.m_compact ? compact(*text.m_compact) : value(text.m_parsed);
}

void JsonWriter::append_string(std::string_view text) {
  const std::size_t start = m_used;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  put('"');
  std::size_t at = 0;
  while (at < size) {
    // Room for the worst case, every byte written \u00xx, taken once per chunk and the rest given
    // back; chunks keep a long string from asking for six times its size.
    const std::size_t chunk = std::min<std::size_t>(size - at, 4096);
    const std::size_t chunk_end = at + chunk;
    const std::size_t taken = chunk * 6 + 16;  // and what the copying scan may write past a run
    char* const begin = room(taken);
    char* out = begin;
    while (at < chunk_end) {
      const std::size_t run = scan_plain<true>(bytes + at, chunk_end - at, out);
      out += run;
      at += run;
      if (at >= chunk_end) break;
      const unsigned char c = bytes[at];
      if (c >= 0x80) {
        // May end past the chunk by up to three bytes, which its room still holds.
        const std::size_t length = utf8_sequence(bytes + at, size - at);
        if (length == 0) {
          // Not UTF-8: the library's own writer decides what replaces what.
          m_used = start;
          const std::string replaced = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
          append(replaced.data(), replaced.size());
          return;
        }
        for (std::size_t k = 0; k < length; ++k) out[k] = text[at + k];
        out += length;
        at += length;
        continue;
      }
      if (const char escape = short_escape(c); escape != 0) {
        out[0] = '\\';
        out[1] = escape;
        out += 2;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(out, code, 6);
        out += 6;
      }
      ++at;
    }
    m_used -= taken - static_cast<std::size_t>(out - begin);
  }
  put('"');
}

void JsonWriter::append_number(const Json& number) {
  std::array<char, 64> digits;
  char* end = digits.data();
  if (number.is_number_unsigned()) {
    end = std::to_chars(digits.data(), digits.data() + digits.size(), number.get<std::uint64_t>()).ptr;
  } else if (number.is_number_integer()) {
    end = std::to_chars(digits.data(), digits.data() + digits.size(), number.get<std::int64_t>()).ptr;
  } else {
    const double value = number.get<double>();
    if (!std::isfinite(value)) {
      append("null", 4);
      return;
    }
    // The library's own shortest form, so that the text is the one its writer gives.
    end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  }
  append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

JsonWriter& JsonWriter::value(const Json& root) {
  struct Frame {
    bool object;
    Json::object_t::const_iterator member, members_end;
    Json::array_t::const_iterator element, elements_end;
  };
  std::vector<Frame> stack;
  const Json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const Json& value = *next;
      next = nullptr;
      switch (value.type()) {
        case Json::value_t::object: {
          const auto& members = value.get_ref<const Json::object_t&>();
          begin_object();
          stack.push_back({true, members.begin(), members.end(), {}, {}});
          break;
        }
        case Json::value_t::array: {
          const auto& elements = value.get_ref<const Json::array_t&>();
          begin_array();
          stack.push_back({false, {}, {}, elements.begin(), elements.end()});
          break;
        }
        case Json::value_t::string: string(value.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: boolean(value.get<bool>()); break;
        case Json::value_t::null: null(); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
          before_value();
          append_number(value);
          after_value();
          break;
        default:  // binary and discarded values, which no parse makes: as the library writes them
          before_value();
          const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
          append(dumped.data(), dumped.size());
          after_value();
          break;
      }
    }
    if (stack.empty()) return *this;
    Frame& frame = stack.back();
    if (frame.object) {
      if (frame.member == frame.members_end) {
        stack.pop_back();
        end_object();
        continue;
      }
      key(frame.member->first);
      next = &frame.member->second;
      ++frame.member;
    } else {
      if (frame.element == frame.elements_end) {
        stack.pop_back();
        end_array();
        continue;
      }
      next = &*frame.element;
      ++frame.element;
    }
  }
}

JsonText JsonWriter::finish() && {
  VELMO_VERIFY(m_levels.empty() && m_done);
  m_out.resize(m_used);
  return JsonText(std::move(m_out));
}

std::string write_compact_json(const Json& value) {
  JsonWriter writer;
  writer.value(value);
  return std::move(writer).finish().release();
}

}  // namespace velmo
