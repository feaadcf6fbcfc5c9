/*
 * Answers the component getters of a parsed URL by cutting views out of the one serialized string
 * at stored offsets, and derives ports and origins from the results. The code here only reads a
 * Url and relies on the offsets being in layout order, with kAbsent marking a missing query or
 * fragment.
 */
#include "url/url.hpp"

namespace velmo::url {

std::string_view Url::password() const {
  if (m_host_start <= m_username_end + 1) return {};
  return slice(m_username_end + 1, m_host_start - 1);
}

std::string_view Url::port() const {
  if (m_port_end == m_host_end) return {};
  return slice(m_host_end + 1, m_port_end);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (m_port) return m_port;
  return default_port(scheme());
}

std::uint32_t Url::path_end() const {
  // The query precedes the fragment, so its start ends the path when both are present.
  if (m_query_start != kAbsent) return m_query_start;
  if (m_fragment_start != kAbsent) return m_fragment_start;
  return static_cast<std::uint32_t>(m_href.size());
}

std::optional<std::string_view> Url::query() const {
  if (m_query_start == kAbsent) return std::nullopt;
  const std::uint32_t end = m_fragment_start != kAbsent ? m_fragment_start : static_cast<std::uint32_t>(m_href.size());
  return slice(m_query_start + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (m_fragment_start == kAbsent) return std::nullopt;
  return std::string_view(m_href).substr(m_fragment_start + 1);
}

std::string_view Url::search() const {
  const auto q = query();
  if (!q || q->empty()) return {};
  return slice(m_query_start, m_query_start + 1 + static_cast<std::uint32_t>(q->size()));
}

std::string_view Url::hash() const {
  if (m_fragment_start == kAbsent || m_fragment_start + 1 == m_href.size()) return {};
  return std::string_view(m_href).substr(m_fragment_start);
}

namespace {

bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::string Url::origin() const {
  if (scheme() == "blob") {
    // Only an http or https inner URL is asked for its origin, so the recursion goes no deeper
    // than one level.
    auto inner = parse(pathname());
    if (inner.ok() && (inner.value().scheme() == "http" || inner.value().scheme() == "https"))
      return inner.value().origin();
    return "null";
  }
  if (!has_tuple_origin(scheme())) return "null";
  std::string out(protocol());
  out += "//";
  out += host();
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  // Testing `a` is enough, since the schemes must be equal below. An opaque origin is not even
  // equal to itself.
  if (!has_tuple_origin(a.scheme())) return false;
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace velmo::url
