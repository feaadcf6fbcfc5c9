#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::url {

// What a URL's host is. `None` means the URL has no host at all (as in "mailto:a@b.example").
enum class HostKind : std::uint8_t { None, Empty, Domain, Opaque, IPv4, IPv6 };

// The host parser: appends the serialized host ("example.com", "127.0.0.1", "[::1]", an opaque
// host of a non-special URL) to `out` and answers its kind, or answers `None` when `input` is not
// a valid host. `special` is true for the special schemes (http, https, ws, wss, ftp, file).
HostKind parse_host(std::string_view input, bool special, std::string& out);

}  // namespace velmo::url
