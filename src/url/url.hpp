#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "url/host.hpp"

namespace velmo::url {

// A parsed URL in the URL Standard's sense. It holds its serialization (href) as one string and
// the components as offsets into it, so parsing costs one allocation in the common case and every
// getter is a view into href. Views stay valid as long as the Url lives and is not assigned to.
//
// The getters follow the standard's URL API: `search()` and `hash()` are empty both when the
// component is absent and when it is empty; `query()` and `fragment()` tell the two apart
// ("https://a.example/#" has an empty fragment, "https://a.example/" none).
class Url {
 public:
  std::string_view href() const { return m_href; }
  std::string_view protocol() const { return std::string_view(m_href).substr(0, m_scheme_end + 1); }  // "https:"
  std::string_view scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }        // "https"
  std::string_view username() const { return slice(m_username_start, m_username_end); }
  std::string_view password() const;                                         // empty when there is none
  std::string_view host() const { return slice(m_host_start, m_port_end); }  // hostname and ":port"
  std::string_view hostname() const { return slice(m_host_start, m_host_end); }
  HostKind host_kind() const { return m_host_kind; }
  bool has_host() const { return m_host_kind != HostKind::None; }
  std::string_view port() const;  // the explicit, non-default port as digits; empty when none
  std::optional<std::uint16_t> port_number() const { return m_port; }
  std::optional<std::uint16_t> port_or_default() const;  // the explicit port, else the scheme's default
  std::string_view pathname() const { return slice(m_path_start, path_end()); }
  std::string_view search() const;                   // "?…", or empty when the query is absent or empty
  std::string_view hash() const;                     // "#…", or empty when the fragment is absent or empty
  std::optional<std::string_view> query() const;     // without "?"; nullopt when absent
  std::optional<std::string_view> fragment() const;  // without "#"; nullopt when absent
  bool has_opaque_path() const { return m_opaque_path; }
  bool is_special() const { return m_special; }

  // The serialization of the URL's origin: "https://host[:port]" for http, https, ws, wss and ftp
  // URLs and for blob URLs whose path is an http or https URL; "null" for every opaque origin.
  std::string origin() const;

 private:
  friend class Parser;
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::string_view slice(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(m_href).substr(from, to - from);
  }
  std::uint32_t path_end() const;

  std::string m_href;
  // Layout: scheme ":" ["//" [username [":" password] "@"] hostname [":" port]] ["/."] path
  //         ["?" query] ["#" fragment]. A "/." appears only before a path starting "//" without a host.
  std::uint32_t m_scheme_end = 0;      // index of the ":" after the scheme
  std::uint32_t m_username_start = 0;  // after "//" (or after ":" without a host)
  std::uint32_t m_username_end = 0;
  std::uint32_t m_host_start = 0;  // after "@" when there are credentials
  std::uint32_t m_host_end = 0;
  std::uint32_t m_port_end = 0;  // == m_host_end without a port
  std::uint32_t m_path_start = 0;
  std::uint32_t m_query_start = kAbsent;     // index of "?"
  std::uint32_t m_fragment_start = kAbsent;  // index of "#"
  std::optional<std::uint16_t> m_port;
  HostKind m_host_kind = HostKind::None;
  bool m_opaque_path = false;
  bool m_special = false;
};

// The basic URL parser. `input` is UTF-8; with a `base`, relative references resolve against it.
// Fails with "not a URL" when the input is not a valid URL (or relative reference, given a base).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// True when both URLs have a tuple origin of their own (http, https, ws, wss, ftp) with the same
// scheme, host and port after defaulting. Every other origin is opaque and equal to no other one,
// blob URLs included.
bool same_origin(const Url& a, const Url& b);

// The default port of a special scheme (80, 443, 80, 443, 21); nullopt for "file" and others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace velmo::url
