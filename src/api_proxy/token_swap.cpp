// The refresh-token swap of a 2xx answer. Only the members of the outermost object matter, so the
// body is never built whole: a quick scan first tells whether a token member can be there at all,
// then a reader that checks the whole text as JSON, with a stack of its own, finds the members,
// and the rewrite writes each member's value as the tree would where a tree of it can be built and
// copies the checked text where it cannot.
//
// The reader accepts what the page accepts: its decoder turns bytes that are not UTF-8 into
// U+FFFD and drops a leading byte order mark, and its parser takes any depth, surrogates without
// their partner and numbers beyond a double's range. A body that the reader refuses is not JSON
// to the page either, so it passes unchanged with nothing in it that the page can read.

#include "api_proxy/token_swap.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_proxy/answer.hpp"
#include "api_proxy/token_scan.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "url/percent_encoding.hpp"

namespace velmo::api_proxy {
namespace {

// One member of the outermost object, as written.
struct Member {
  std::string_view key;        // with its quotes
  std::string_view name;       // the key decoded, bytes that are not UTF-8 kept: the sort key
  std::string_view page_name;  // the key as the page reads it: which members it names alike
  std::string_view value;      // from its first byte to its last
  std::size_t depth = 0;       // how deep the value nests: 0 for a scalar, 1 for [] or {}
};

// Bytes that end a run of plain string content: the quote, the backslash, and control bytes,
// which JSON does not allow unescaped. Bytes above 127 are content, whether UTF-8 or not.
constexpr auto kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks JSON text by RFC 8259, without recursion: any depth costs one bit of heap per level,
// bounded by the text's size.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // The members of the text read as one JSON object, in text order; nothing when the text is not
  // one JSON object.
  std::optional<std::vector<Member>> object_members() {
    m_at = value_start(m_text);
    if (!take('{')) return std::nullopt;
    std::vector<Member> members;
    skip_space();
    if (!take('}')) {
      do {
        Member member;
        skip_space();
        const std::size_t key_start = m_at;
        if (!at('"') || !string()) return std::nullopt;
        member.key = m_text.substr(key_start, m_at - key_start);
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        const std::size_t value_start = m_at;
        if (!value(member.depth)) return std::nullopt;
        member.value = m_text.substr(value_start, m_at - value_start);
        members.push_back(member);
        skip_space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_space();
    if (m_at != m_text.size()) return std::nullopt;
    return members;
  }

 private:
  bool at(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++m_at;
    return true;
  }
  void skip_space() {
    while (m_at < m_text.size() && is_space(m_text[m_at])) ++m_at;
  }
  void skip_digits() {
    while (m_at < m_text.size() && is_digit(m_text[m_at])) ++m_at;
  }
  bool digits() {
    const std::size_t from = m_at;
    skip_digits();
    return m_at > from;
  }

  // A string and the colon after it.
  bool key() {
    if (!at('"') || !string()) return false;
    skip_space();
    return take(':');
  }

  bool string() {
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_text.data());
    ++m_at;  // the opening quote
    for (;;) {
      while (m_at < m_text.size() && !kStringStop[bytes[m_at]]) ++m_at;
      if (m_at == m_text.size()) return false;
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (c != '\\' || m_at == m_text.size()) return false;  // a control byte, or a text cut short
      const char escaped = m_text[m_at++];
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i, ++m_at)
          if (m_at == m_text.size() || !is_hex(m_text[m_at])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
  }

  bool number() {
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view word) {
    if (!m_text.substr(m_at).starts_with(word)) return false;
    m_at += word.size();
    return true;
  }

  bool scalar() {
    if (m_at == m_text.size()) return false;
    switch (m_text[m_at]) {
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return (m_text[m_at] == '-' || is_digit(m_text[m_at])) && number();
    }
  }

  // One value from the current byte on; `depth` is how deep it nests.
  bool value(std::size_t& depth) {
    std::vector<bool>& open = m_open;
    open.clear();
    depth = 0;
    bool value_next = true;
    for (;;) {
      if (value_next) {
        skip_space();
        const bool object = at('{');
        if (object || at('[')) {
          ++m_at;
          open.push_back(object);
          depth = std::max(depth, open.size());
          skip_space();
          if (take(object ? '}' : ']')) {
            open.pop_back();
            value_next = false;
          } else if (object && !key()) {
            return false;
          }
          continue;
        }
        if (!scalar()) return false;
        value_next = false;
      }
      if (open.empty()) return true;
      skip_space();
      if (take(',')) {
        value_next = true;
        if (open.back()) {
          skip_space();
          if (!key()) return false;
        }
      } else if (take(open.back() ? '}' : ']')) {
        open.pop_back();
      } else {
        return false;
      }
    }
  }

  std::string_view m_text;
  std::size_t m_at = 0;
  std::vector<bool> m_open;  // the containers around the place `value` reads, true for an object
};

unsigned hex_value(std::string_view four) {
  unsigned value = 0;
  for (const char c : four) value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return value;
}

// Appends the code point as UTF-8; a surrogate without its partner takes the three bytes of the
// same form, so that it stays a name of its own.
template <class Out>
void append_code_point(Out& out, unsigned code) {
  char bytes[4];
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    out.append(std::string_view(bytes, 1));
    return;
  }
  const std::size_t size = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  for (std::size_t i = size - 1; i > 0; --i, code >>= 6) bytes[i] = static_cast<char>(0x80 | (code & 0x3F));
  bytes[0] = static_cast<char>(((0xF00 >> size) & 0xFF) | code);  // 110xxxxx, 1110xxxx or 11110xxx
  out.append(std::string_view(bytes, size));
}

// The content of a string the reader has checked, quotes included, with its escapes decoded.
// Bytes that are not UTF-8 are kept as they are.
template <class Out>
void decode_string(std::string_view quoted, Out& out) {
  const std::string_view text = quoted.substr(1, quoted.size() - 2);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t escape = std::min(text.find('\\', at), text.size());
    out.append(text.substr(at, escape - at));
    if (escape == text.size()) break;
    const char c = text[escape + 1];
    at = escape + 2;
    if (c == 'u') {
      unsigned code = hex_value(text.substr(at, 4));
      at += 4;
      if (code >= 0xD800 && code < 0xDC00 && text.substr(at, 2) == "\\u") {
        const unsigned low = hex_value(text.substr(at + 2, 4));
        if (low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
      }
      append_code_point(out, code);
      continue;
    }
    // The one-letter escapes; '"', '\\' and '/' stand for themselves.
    static constexpr std::string_view kLetters = "bfnrt", kBytes = "\b\f\n\r\t";
    const std::size_t letter = kLetters.find(c);
    out.append(letter == std::string_view::npos ? std::string_view(&c, 1) : kBytes.substr(letter, 1));
  }
}

// The key as the page reads it, in the form that compares alike exactly when the page's UTF-16
// names do: bytes that are not UTF-8 become U+FFFD by its decoder's maximal subparts before the
// escapes are read (escapes are ASCII, which ends any sequence, so the key alone decodes as the
// whole body would), and a surrogate escape without its partner keeps its three-byte form (WTF-8),
// which no decoded byte can produce.
void decode_page_name(std::string_view key, std::string& out) {
  std::string replaced;
  url::append_utf8_replacing_invalid(replaced, key);
  decode_string(replaced, out);
}

// Appends checked JSON text without the white space between its tokens.
void append_compact(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = std::min(text.find_first_of(" \t\r\n\"", at), text.size());
    out.append(text.substr(at, stop - at));
    if (stop == text.size()) break;
    if (text[stop] == '"') {
      const std::size_t end = string_end(text, stop);
      out.append(text.substr(stop, end + 1 - stop));
      at = end + 1;
    } else {
      at = text.find_first_not_of(kJsonSpace, stop);
    }
  }
}

// Appends a member's key or value: as the tree writes it where the tree can hold it (escapes
// rewritten, numbers as 64-bit integers or doubles, members sorted), else as checked text. A
// string without escapes and a literal are written by the tree just as they came.
void append_value(std::string& out, std::string_view text, std::size_t depth) {
  const bool plain = (text[0] == '"' && text.find('\\') == std::string_view::npos) || text[0] == 't' ||
                     text[0] == 'f' || text[0] == 'n';
  if (plain) {
    out.append(text);
    return;
  }
  // The outermost object is the first level the bound counts.
  if (depth < kMaxJsonDepth) {
    if (const auto tree = parse_json(text, kMaxJsonDepth - 1)) {
      out.append(to_compact_json(*tree));
      return;
    }
  }
  // Not UTF-8, a lone surrogate, a number beyond a double, or deeper than the bound.
  append_compact(out, text);
}

}  // namespace

void swap_refresh_tokens(RefreshHandles& handles, ApiResponse& response, std::string& body) {
  if (!may_hold_refresh_token(body)) return;
  auto members = Reader(body).object_members();
  if (!members) return;

  std::deque<std::string> decoded_names;  // stable: the members point into it
  for (auto& member : *members) {
    const std::string_view content = member.key.substr(1, member.key.size() - 2);
    const bool ascii =
        std::all_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (member.key.find('\\') == std::string_view::npos) {
      member.name = content;
    } else {
      decode_string(member.key, decoded_names.emplace_back());
      member.name = decoded_names.back();
    }
    if (ascii) {
      member.page_name = member.name;
    } else {
      decode_page_name(member.key, decoded_names.emplace_back());
      member.page_name = decoded_names.back();
    }
  }
  // Of the members the page names alike the last in the text counts, as in its parser and in the
  // tree; the rest are left out, so that the page reads that one from the rewrite too.
  std::vector<std::size_t> order(members->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (*members)[a].page_name < (*members)[b].page_name; });
  std::vector<bool> is_kept(members->size());
  for (std::size_t i = 0; i < order.size(); ++i)
    is_kept[order[i]] = i + 1 == order.size() || (*members)[order[i]].page_name != (*members)[order[i + 1]].page_name;
  // The members kept, sorted by name in ascending byte order as the tree sorts them. Mostly the
  // page's names are the names and the order stands; names the page reads apart that decode to
  // the same bytes keep the page's order.
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  std::copy_if(order.begin(), order.end(), std::back_inserter(kept), [&](std::size_t i) { return is_kept[i]; });
  const auto by_name = [&](std::size_t a, std::size_t b) { return (*members)[a].name < (*members)[b].name; };
  if (!std::is_sorted(kept.begin(), kept.end(), by_name)) std::stable_sort(kept.begin(), kept.end(), by_name);

  // Every token member is looked at, the ones a later member overrides too: the text of such a
  // member is in the body, and only a rewrite keeps it from the page.
  bool rewrite = false;
  std::vector<std::pair<std::size_t, std::string>> swapped;  // member, its handle
  for (std::size_t i = 0; i < members->size(); ++i) {
    const Member& member = (*members)[i];
    if (!is_token_name(member.page_name) || member.value[0] != '"') continue;
    SecretString token;
    decode_string(member.value, token);
    if (token.view().starts_with(kHandlePrefix)) continue;
    rewrite = true;
    if (is_kept[i]) swapped.emplace_back(i, handles.store(std::move(token)));
  }
  if (!rewrite) return;

  std::string out;
  out.reserve(body.size() + 64);
  out += '{';
  for (const std::size_t i : kept) {
    const Member& member = (*members)[i];
    if (out.size() > 1) out += ',';
    append_value(out, member.key, 0);
    out += ':';
    const auto handle = std::find_if(swapped.begin(), swapped.end(), [&](const auto& s) { return s.first == i; });
    if (handle != swapped.end()) {
      out += '"';
      out += handle->second;
      out += '"';
    } else {
      append_value(out, member.value, member.depth);
    }
  }
  out += '}';
  wipe(body);  // it held the tokens
  body = std::move(out);
  std::erase_if(response.headers, [](const auto& pair) { return !keeps_response_header(pair.first); });
}

}  // namespace velmo::api_proxy
