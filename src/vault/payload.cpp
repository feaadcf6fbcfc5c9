/*
 * Turns the vault's entries into JSON text and back, with a small writer and reader of its own so
 * that values pass through wiping buffers. Writing walks the map and escapes keys and values;
 * reading moves a single position over the caller's bytes and stops at the first fault. Both
 * string paths copy runs of ordinary bytes in one piece and break them only at an escape. The
 * reader and the public validity test share one UTF-8 check.
 */
#include "vault/payload.hpp"

#include <cstdint>
#include <optional>

#include "base/secret.hpp"

namespace velmo::vault {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence(std::span<const unsigned char> bytes) {
  // `bytes` must not be empty, as the lead is read unchecked. Both callers loop only while bytes
  // are left.
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Has to come before the second byte is read; a sequence cut off by the end, such as E2 82,
  // counts as malformed.
  if (bytes.size() < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  return length;
}

void append_escaped(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x7F and the bytes from 0x80 up pass unescaped, so the output is UTF-8 only if the text is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append({escape, sizeof escape});
      }
    }
  }
  out.append(text.substr(plain));
  out.append("\"");
}

// `cp` must be at most 0x10FFFF and no surrogate; read_string rules both out before calling. 0xE9
// takes the second branch and becomes C3 A9.
void append_code_point(SecretString& out, std::uint32_t cp) {
  char bytes[4];
  std::size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append({bytes, n});
  // The array held a decoded piece of a value, so it must not stay behind on the stack.
  wipe(bytes);
}

// A reader of the one shape a payload has. Nothing of the text is copied outside wiping buffers.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const unsigned char> text) : m_text(text) {}

  Result<Entries> read() {
    Entries entries;
    skip_space();
    if (!take('{')) return fail("expected '{'");
    skip_space();
    if (!take('}')) {
      for (;;) {
        auto key = read_string();
        // A trailing comma ends here too: after the ',' the loop demands another key, so
        // {"a":"b",} is refused at the '}'.
        if (!key) return fail("expected a string key");
        skip_space();
        if (!take(':')) return fail("expected ':'");
        skip_space();
        // Checked apart from read_string so that a number or an object as value gets its own
        // message rather than "invalid string".
        if (peek() != '"') return fail("expected a string value");
        auto value = read_string();
        if (!value) return fail("invalid string");
        entries.insert_or_assign(std::string(key->view()), std::move(*value));
        skip_space();
        if (take(',')) {
          skip_space();
          continue;
        }
        if (take('}')) break;
        return fail("expected ',' or '}'");
      }
    }
    skip_space();
    if (m_pos != m_text.size()) return fail("unexpected text after the object");
    return entries;
  }

 private:
  // The -1 at the end equals no byte, so take and skip_space need no end check of their own.
  int peek() const { return m_pos < m_text.size() ? m_text[m_pos] : -1; }
  bool take(unsigned char c) {
    if (peek() != c) return false;
    ++m_pos;
    return true;
  }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++m_pos;
  }
  Error fail(std::string_view what) const {
    return Error{"invalid payload at byte " + std::to_string(m_pos) + ": " + std::string(what)};
  }

  std::optional<std::uint32_t> read_hex4() {
    // m_pos never exceeds the size, so the subtraction cannot wrap. After a bad digit the position
    // already stands behind it, and the error reports that offset.
    if (m_text.size() - m_pos < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = m_text[m_pos++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    return value;
  }

  // A JSON string at the read position, decoded; nothing when it is malformed (the position then
  // points near the fault).
  std::optional<SecretString> read_string() {
    if (!take('"')) return std::nullopt;
    SecretString out;
    std::size_t plain = m_pos;
    auto flush = [&](std::size_t end) {
      out.append({reinterpret_cast<const char*>(m_text.data()) + plain, end - plain});
    };
    while (m_pos < m_text.size()) {
      const unsigned char c = m_text[m_pos];
      if (c == '"') {
        flush(m_pos);
        ++m_pos;
        return out;
      }
      // JSON allows no raw control characters in a string, which is why append_escaped has to
      // escape them.
      if (c < 0x20) return std::nullopt;
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence(m_text.subspan(m_pos));
        if (length == 0) return std::nullopt;
        m_pos += length;
        continue;
      }
      if (c != '\\') {
        ++m_pos;
        continue;
      }
      // Copies what stands before the backslash. `plain` is set anew behind the escape, so the
      // escape's own bytes never reach `out`.
      flush(m_pos);
      ++m_pos;
      if (m_pos >= m_text.size()) return std::nullopt;
      const unsigned char e = m_text[m_pos++];
      switch (e) {
        case '"':
          out.append("\"");
          break;
        case '\\':
          out.append("\\");
          break;
        case '/':
          out.append("/");
          break;
        case 'b':
          out.append("\b");
          break;
        case 'f':
          out.append("\f");
          break;
        case 'n':
          out.append("\n");
          break;
        case 'r':
          out.append("\r");
          break;
        case 't':
          out.append("\t");
          break;
        case 'u': {
          auto unit = read_hex4();
          if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
          std::uint32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take('\\') || !take('u')) return std::nullopt;
            auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_code_point(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
      plain = m_pos;
    }
    return std::nullopt;
  }

  std::span<const unsigned char> m_text;
  std::size_t m_pos = 0;
};

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // An empty text is valid. A length of 0 has to leave the loop, since `i` would otherwise stand
  // still.
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes.subspan(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

SecretString serialise_payload(const Entries& entries) {
  SecretString out;
  out.append("{");
  bool first = true;
  for (const auto& [key, value] : entries) {
    // The comma goes before each entry but the first. The map's order fixes the order of the
    // members, so equal entries give equal bytes.
    if (!first) out.append(",");
    first = false;
    append_escaped(out, key);
    out.append(":");
    append_escaped(out, value.view());
  }
  out.append("}");
  return out;
}

Result<Entries> parse_payload(std::span<const unsigned char> payload) {
  // The entries own their text, so nothing in the result points into `payload`.
  return PayloadReader(payload).read();
}

}  // namespace velmo::vault
