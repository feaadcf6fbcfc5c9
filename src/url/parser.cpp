// The basic URL parser of the URL Standard, writing the serialization as it goes.
//
// The standard's parser fills a URL record and serializes it afterwards. Here the states append
// straight to the href in serialization order, which the standard's order of components allows:
// scheme, credentials, host, port, path, query, fragment. The path is the tail of href while it is
// being parsed, so "shorten the path" truncates at the last "/". Where the standard collects a
// buffer, this parser keeps a start index into the input instead of copying.

#include <algorithm>
#include <cstdint>

#include "base/ascii.hpp"
#include "url/percent_encoding.hpp"
#include "url/url.hpp"

namespace velmo::url {
namespace {

// Parser::at() widens bytes as unsigned, giving 0 to 255, so no input byte can be mistaken for
// this value.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The two characters must be the whole text or be followed by a delimiter: "C|/x" and "C:" match,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || equal_ignoring_ascii_case(s, "%2e");
}
// The percent-encoded spellings count as dots too, in either case, so "%2E." climbs a directory
// just as ".." does.
bool is_double_dot(std::string_view s) {
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere. Copies only
// when there is a tab or newline inside.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // find_first_of would call memchr once per input byte.
  if (std::none_of(input.begin(), input.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }))
    return input;
  // The returned view points into `storage` on this path, so `storage` must live as long as the
  // view is in use.
  storage.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  }
  return storage;
}

// States of the loop in Parser::run(). Some components are read whole by one state or helper, so
// there is no separate state for the host or the port.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

// Holds one parse: construct it, call run() once, and call take() only if run() returned true.
// Input and base are borrowed and must outlive the run. The offsets in m_url index into the href
// being built, so each one has to be recorded at the moment the href has reached that point.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : m_input(input), m_base(base) {}

  bool run();
  Url take() { return std::move(m_url); }

 private:
  int at(std::size_t i) const { return i < m_input.size() ? static_cast<unsigned char>(m_input[i]) : kEof; }
  // Clamped to the input size because substr throws when its start lies past the end.
  std::string_view remaining_after(std::size_t i) const { return m_input.substr(std::min(i + 1, m_input.size())); }
  std::string& out() { return m_url.m_href; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(m_url.m_href.size()); }

  void set_scheme_from_base();
  void no_host();
  void begin_host();
  void end_host(HostKind kind);
  void copy_base_authority();
  void copy_base_host();
  void begin_path();
  void copy_base_path();
  void copy_base_query();
  void shorten_path();
  std::string_view path() const { return std::string_view(m_url.m_href).substr(m_url.m_path_start); }
  bool parse_authority();
  bool parse_host_and_port(std::size_t from, std::size_t to);
  void start_query();
  void start_fragment();
  void finish();

  std::string_view m_input;
  const Url* m_base;
  Url m_url;
  std::size_t m_pointer = 0;
  State m_state = State::SchemeStart;
  // Makes begin_path() idempotent, so that each route into the path can call it while only the
  // first call fixes m_path_start.
  bool m_path_begun = false;
  std::uint32_t m_segment_start = 0;  // index in href of the current path segment's "/"
  // True once the current segment's "/" has been written. A "/" in the input only closes a
  // segment; the next step of the Path state writes the "/" that opens the following one.
  bool m_segment_open = false;
};

void Parser::set_scheme_from_base() {
  out().assign(m_base->scheme());
  out() += ':';
  // The offset of the ":" itself: "https:" has size 6, so the scheme ends at 5.
  m_url.m_scheme_end = size() - 1;
  m_url.m_special = m_base->m_special;
}

// The URL has no host: the components between scheme and path are empty.
void Parser::no_host() {
  // All five offsets meet right after the scheme's ":", which makes user name, host and port empty
  // ranges.
  m_url.m_username_start = m_url.m_username_end = m_url.m_host_start = m_url.m_host_end = m_url.m_port_end = size();
  m_url.m_host_kind = HostKind::None;
}

void Parser::begin_host() {
  out() += "//";
  m_url.m_username_start = m_url.m_username_end = m_url.m_host_start = m_url.m_host_end = m_url.m_port_end = size();
  m_url.m_host_kind = HostKind::Empty;
}

// Call this right after the host text is appended. The port's end is set to the same place, so
// there is no port until parse_host_and_port() writes one.
void Parser::end_host(HostKind kind) {
  m_url.m_host_end = m_url.m_port_end = size();
  m_url.m_host_kind = kind;
}

void Parser::copy_base_authority() {
  const Url& base = *m_base;
  if (!base.has_host()) {
    no_host();
    return;
  }
  out() += "//";
  // Credentials, host and port are copied as one block, so a single shift corrects all five
  // offsets. The arithmetic is unsigned, and a wrapped difference still adds up to the right
  // offset.
  const std::uint32_t delta = size() - base.m_username_start;
  out().append(std::string_view(base.m_href).substr(base.m_username_start, base.m_port_end - base.m_username_start));
  m_url.m_username_start = base.m_username_start + delta;
  m_url.m_username_end = base.m_username_end + delta;
  m_url.m_host_start = base.m_host_start + delta;
  m_url.m_host_end = base.m_host_end + delta;
  m_url.m_port_end = base.m_port_end + delta;
  m_url.m_port = base.m_port;
  m_url.m_host_kind = base.m_host_kind;
}

// The file scheme's "host := base's host": only the host, no credentials or port (file has none).
void Parser::copy_base_host() {
  out().append(m_base->hostname());
  end_host(m_base->m_host_kind);
}

void Parser::begin_path() {
  if (m_path_begun) return;
  m_path_begun = true;
  m_url.m_path_start = size();
}

void Parser::copy_base_path() {
  begin_path();
  out().append(m_base->pathname());
}

void Parser::copy_base_query() {
  // The "?" is written even when the base's query is present but empty, which keeps that apart
  // from having no query.
  if (const auto query = m_base->query()) {
    m_url.m_query_start = size();
    out() += '?';
    out().append(*query);
  }
}

// Removes the last segment together with its "/": "/a/b" becomes "/a" and "/a" becomes "". An
// empty path stays empty, so extra ".." segments cannot eat into the host.
void Parser::shorten_path() {
  const std::string_view p = path();
  if (p.empty()) return;
  const std::size_t last = p.rfind('/');
  if (m_url.scheme() == "file" && last == 0 && is_normalized_windows_drive_letter(p.substr(1))) return;
  out().resize(m_url.m_path_start + last);
}

// From the authority state to the end of the port: credentials before the last "@", then the host.
bool Parser::parse_authority() {
  const bool special = m_url.m_special;
  std::size_t end = m_pointer;
  while (end < m_input.size()) {
    // A backslash ends the authority only in special schemes; elsewhere it is left in the
    // authority text.
    const char c = m_input[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  const std::string_view authority = m_input.substr(m_pointer, end - m_pointer);
  // The last "@" counts: in "a@b@c" the credentials are "a@b" and the host is "c".
  const std::size_t at_sign = authority.rfind('@');
  std::size_t host_from = m_pointer;
  if (at_sign != std::string_view::npos) {
    if (at_sign + 1 == authority.size()) return false;  // credentials without a host
    const std::string_view userinfo = authority.substr(0, at_sign);
    // The first ":" divides the credentials, so any later ones belong to the password.
    const std::size_t colon = userinfo.find(':');
    const std::string_view username = userinfo.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!username.empty() || !password.empty()) {
      percent_encode_append(out(), username, EncodeSet::Userinfo);
      m_url.m_username_end = size();
      if (!password.empty()) {
        out() += ':';
        percent_encode_append(out(), password, EncodeSet::Userinfo);
      }
      out() += '@';
      // begin_host() had put the host's start right after "//"; it now moves behind the "@".
      m_url.m_host_start = size();
    }
    host_from = m_pointer + at_sign + 1;
  }
  return parse_host_and_port(host_from, end);
}

bool Parser::parse_host_and_port(std::size_t from, std::size_t to) {
  const bool special = m_url.m_special;
  bool inside_brackets = false;
  std::size_t host_end = to;
  for (std::size_t i = from; i < to; ++i) {
    const char c = m_input[i];
    // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" is cut at the last colon
    // only.
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = m_input.substr(from, host_end - from);
  if (host_text.empty() && (special || host_end != to)) return false;
  const HostKind kind = parse_host(host_text, special, out());
  if (kind == HostKind::None) return false;
  end_host(kind);
  if (host_end != to) {
    const std::string_view digits = m_input.substr(host_end + 1, to - host_end - 1);
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps `port` from overflowing however many digits come; it
        // never exceeds 655359 before the test.
        if (port > 65535) return false;
      }
      if (default_port(m_url.scheme()) != port) {
        m_url.m_port = static_cast<std::uint16_t>(port);
        out() += ':';
        out() += std::to_string(port);
        m_url.m_port_end = size();
      }
    }
  }
  // Hands run() the delimiter that ended the authority, or the end of input, to look at next.
  m_pointer = to;
  return true;
}

// In the switch, `break` consumes the current byte through the increment at the bottom, while
// `continue` shows the same byte to the new state. States that take several bytes and then break
// leave m_pointer on the last one used. On false the URL is only partly written and must not be
// taken.
bool Parser::run() {
  out().reserve(m_input.size() + (m_base ? m_base->href().size() : 0) + 8);
  std::size_t scheme_from = 0;
  // Local copy of m_url.m_special; it must be refreshed wherever the scheme becomes known.
  bool special = false;
  while (true) {
    const int c = at(m_pointer);
    switch (m_state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          scheme_from = m_pointer;
          m_state = State::Scheme;
        } else {
          m_state = State::NoScheme;
          continue;  // the same code point again
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') break;
        if (c == ':') {
          out().clear();
          out().append(m_input.substr(scheme_from, m_pointer - scheme_from));
          for (char& ch : out()) ch = ascii_lower(ch);
          m_url.m_scheme_end = size();
          out() += ':';
          special = m_url.m_special = is_special_scheme(m_url.scheme());
          const std::string_view rest = remaining_after(m_pointer);
          // "file" is tested before the other special schemes because the File state looks at the
          // base itself.
          if (m_url.scheme() == "file") {
            m_state = State::File;
          } else if (special && m_base && m_base->scheme() == m_url.scheme()) {
            m_state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            m_state = State::SpecialAuthoritySlashes;
          } else if (!rest.empty() && rest[0] == '/') {
            m_state = State::PathOrAuthority;
            // Steps over the "/" already seen after the ":", so the next state looks at the byte
            // behind it.
            ++m_pointer;
          } else {
            no_host();
            begin_path();
            m_url.m_opaque_path = true;
            m_state = State::OpaquePath;
          }
          break;
        }
        // What looked like a scheme never reached a ":", as in "foo/bar", so the input is read
        // again from the start as a relative reference.
        out().clear();
        m_state = State::NoScheme;
        m_pointer = 0;
        continue;

      case State::NoScheme:
        // A relative reference needs a base, and a base with an opaque path has no segments to
        // resolve against, so it accepts only a fragment.
        if (!m_base || (m_base->has_opaque_path() && c != '#')) return false;
        if (m_base->has_opaque_path()) {
          set_scheme_from_base();
          no_host();
          copy_base_path();
          m_url.m_opaque_path = true;
          copy_base_query();
          start_fragment();
          break;
        }
        special = m_base->m_special;
        m_state = m_base->scheme() != "file" ? State::Relative : State::File;
        if (m_state == State::File) {
          out() = "file:";
          m_url.m_scheme_end = 4;
          m_url.m_special = special = true;
        }
        continue;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(m_pointer + 1) == '/') {
          m_state = State::SpecialAuthorityIgnoreSlashes;
          ++m_pointer;
          break;
        }
        m_state = State::Relative;
        continue;

      case State::PathOrAuthority:
        if (c == '/') {
          m_state = State::Authority;
          break;
        }
        no_host();
        m_state = State::Path;
        continue;

      case State::Relative:
        // The scheme is already in place when the input spelled it out, as in "http:x"; otherwise
        // it comes from the base.
        if (out().empty()) set_scheme_from_base();
        special = m_url.m_special;
        if (c == '/' || (special && c == '\\')) {
          m_state = State::RelativeSlash;
          break;
        }
        copy_base_authority();
        copy_base_path();
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          copy_base_query();
          start_fragment();
        } else if (c != kEof) {
          // The base's last segment gives way to the input: "c" against "/a/b" leaves "/a", and
          // the Path state adds "/c".
          shorten_path();
          m_state = State::Path;
          continue;
        } else {
          // An empty reference yields the base with its query but without its fragment.
          copy_base_query();
          finish();
          return true;
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          m_state = State::SpecialAuthorityIgnoreSlashes;
          break;
        }
        if (c == '/') {
          m_state = State::Authority;
          break;
        }
        // A single slash keeps the base's authority and drops its path; the Path state writes the
        // leading "/" itself.
        copy_base_authority();
        m_state = State::Path;
        continue;

      case State::SpecialAuthoritySlashes:
        m_state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(m_pointer + 1) == '/') {
          ++m_pointer;
          break;
        }
        continue;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c == '/' || c == '\\') break;
        m_state = State::Authority;
        continue;

      case State::Authority:
        begin_host();
        if (!parse_authority()) return false;
        m_state = State::PathStart;
        continue;

      case State::File:
        special = true;
        begin_host();
        if (c == '/' || c == '\\') {
          m_state = State::FileSlash;
          break;
        }
        // Only a file base can contribute here. Its host and path are copied first and then
        // trimmed according to what the input starts with.
        if (m_base && m_base->scheme() == "file") {
          copy_base_host();
          copy_base_path();
          if (c == '?') {
            start_query();
            break;
          }
          if (c == '#') {
            copy_base_query();
            start_fragment();
            break;
          }
          if (c != kEof) {
            if (!starts_with_windows_drive_letter(m_input.substr(m_pointer))) {
              shorten_path();
            } else {
              out().resize(m_url.m_path_start);
            }
            m_state = State::Path;
            continue;
          }
          copy_base_query();
          finish();
          return true;
        }
        m_state = State::Path;
        continue;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          m_state = State::FileHost;
          break;
        }
        if (m_base && m_base->scheme() == "file") {
          copy_base_host();
          begin_path();
          const std::string_view base_path = m_base->pathname();
          const std::size_t second = base_path.find('/', 1);
          const std::string_view first_segment =
              base_path.substr(1, second == std::string_view::npos ? second : second - 1);
          if (!starts_with_windows_drive_letter(m_input.substr(m_pointer)) && base_path.size() > 1 &&
              is_normalized_windows_drive_letter(first_segment)) {
            out() += '/';
            out().append(first_segment);
          }
        }
        m_state = State::Path;
        continue;

      case State::FileHost: {
        std::size_t end = m_pointer;
        while (end < m_input.size() && m_input[end] != '/' && m_input[end] != '\\' && m_input[end] != '?' &&
               m_input[end] != '#')
          ++end;
        const std::string_view buffer = m_input.substr(m_pointer, end - m_pointer);
        if (is_windows_drive_letter(buffer)) {
          m_state = State::Path;  // the drive letter starts the path; the host stays empty
          continue;
        }
        if (!buffer.empty()) {
          // parse_host appends straight to the href, so the mark shows where the host began and
          // lets "localhost" be cut off again, leaving an empty host.
          const std::uint32_t mark = size();
          const HostKind kind = parse_host(buffer, true, out());
          if (kind == HostKind::None) return false;
          if (std::string_view(out()).substr(mark) == "localhost") {
            out().resize(mark);
            end_host(HostKind::Empty);
          } else {
            end_host(kind);
          }
        }
        m_pointer = end;
        m_state = State::PathStart;
        continue;
      }

      case State::PathStart:
        begin_path();
        if (special) {
          m_state = State::Path;
          if (c != '/' && c != '\\') continue;
          break;
        }
        if (c == '?') {
          start_query();
          break;
        }
        if (c == '#') {
          start_fragment();
          break;
        }
        if (c != kEof) {
          m_state = State::Path;
          if (c != '/') continue;
          break;
        }
        finish();
        return true;

      case State::Path:
        begin_path();
        if (!m_segment_open) {
          // Written on entry, even at the end of input, so a trailing slash in the input survives
          // as an empty last segment.
          m_segment_start = size();
          out() += '/';
          m_segment_open = true;
        }
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          // The dot and drive letter tests read the segment as written to the href, after
          // percent-encoding.
          const std::string_view segment = std::string_view(out()).substr(m_segment_start + 1);
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(segment)) {
            // The ".." itself is removed first, then the segment before it. At the end of the path
            // a "/" is put back, so "/a/.." gives "/". If a slash follows, the next segment brings
            // its own, so "/a/../b" gives "/b".
            out().resize(m_segment_start);
            shorten_path();
            if (!slash) out() += '/';
          } else if (is_single_dot(segment)) {
            out().resize(m_segment_start);
            // Only the first segment of a file path can be a drive letter. The separator sits two
            // places after the segment's "/", so "/C|" becomes "/C:".
            if (!slash) out() += '/';
          } else if (m_url.scheme() == "file" && m_segment_start == m_url.m_path_start &&
                     is_windows_drive_letter(segment)) {
            out()[m_segment_start + 2] = ':';
          }
          m_segment_open = false;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c == kEof) {
            finish();
            return true;
          }
          break;
        }
        {
          // Takes the bytes up to the next delimiter in one go and stops on the last of them, as
          // the loop's increment moves on to the delimiter.
          std::size_t end = m_pointer + 1;
          while (end < m_input.size()) {
            const char next = m_input[end];
            if (next == '/' || next == '?' || next == '#' || (special && next == '\\')) break;
            ++end;
          }
          percent_encode_append(out(), m_input.substr(m_pointer, end - m_pointer), EncodeSet::Path);
          m_pointer = end - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // Only a space directly before "?" or "#" is escaped: "x:a b #f" gives "x:a b%20#f".
          // Spaces at the very end of the input were trimmed before parsing.
          const int next = at(m_pointer + 1);
          if (next == '?' || next == '#') {
            out() += "%20";
          } else {
            out() += ' ';
          }
        } else if (c != kEof) {
          std::size_t end = m_pointer + 1;
          while (end < m_input.size() && m_input[end] != '?' && m_input[end] != '#' && m_input[end] != ' ') ++end;
          percent_encode_append(out(), m_input.substr(m_pointer, end - m_pointer), EncodeSet::C0Control);
          m_pointer = end - 1;
        } else {
          finish();
          return true;
        }
        break;

      case State::Query: {
        // Only "#" ends a query; further "?" characters belong to it. An empty query still leaves
        // its "?" in the href.
        std::size_t end = m_input.find('#', m_pointer);
        if (end == std::string_view::npos) end = m_input.size();
        percent_encode_append(out(), m_input.substr(m_pointer, end - m_pointer),
                              special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        m_pointer = end;
        if (end == m_input.size()) {
          finish();
          return true;
        }
        start_fragment();
        break;
      }

      case State::Fragment:
        percent_encode_append(out(), m_input.substr(m_pointer), EncodeSet::Fragment);
        finish();
        return true;
    }
    if (c == kEof) {
      finish();
      return true;
    }
    ++m_pointer;
  }
}

// The offset is that of the "?" itself and has to be taken before it is written. The caller is
// still on the delimiter and must break, not continue, so that it is stepped over.
void Parser::start_query() {
  m_url.m_query_start = size();
  out() += '?';
  m_state = State::Query;
}

void Parser::start_fragment() {
  m_url.m_fragment_start = size();
  out() += '#';
  m_state = State::Fragment;
}

// Every successful end of run() passes through here. begin_path() covers routes that never reached
// a path state, so m_path_start is set in any case.
void Parser::finish() {
  begin_path();
  // A path starting with an empty segment and no host would read as an authority: "/." keeps it a path.
  if (!m_url.has_host() && !m_url.m_opaque_path && path().size() > 1 && path()[0] == '/' && path()[1] == '/') {
    out().insert(m_url.m_path_start, "/.");
    // The path starts after the inserted "/.", which is therefore not part of it. Query and
    // fragment lie further on and shift by the same two bytes; the absent marker must not be
    // shifted.
    m_url.m_path_start += 2;
    if (m_url.m_query_start != Url::kAbsent) m_url.m_query_start += 2;
    if (m_url.m_fragment_start != Url::kAbsent) m_url.m_fragment_start += 2;
  }
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Declared before the parser because the parser may read its input from this string.
  std::string storage;
  Parser parser(preprocess(input, storage), base);
  if (!parser.run()) return Error{"not a URL"};
  return parser.take();
}

}  // namespace velmo::url
