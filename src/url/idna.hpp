#pragma once

#include <string>
#include <string_view>

namespace velmo::url {

// The URL Standard's "domain to ASCII" with beStrict false: UTS 46 ToASCII with CheckHyphens off,
// CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off, non-transitional processing and no DNS
// length check. `domain` is UTF-8 (already percent-decoded). An all-ASCII domain is only
// lower-cased. Appends the ASCII form to `out` and answers true, or answers false (leaving `out`
// in an unspecified state past its old size) when the domain is not valid.
bool domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace velmo::url
