#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::api_proxy {

// What the refresh-token swap reads of an answer body's text before its reader does: the quick
// scan that spares most bodies the reader, and the pieces of JSON text both read alike.

inline constexpr std::string_view kJsonSpace = " \t\r\n";
inline constexpr std::string_view kHandlePrefix = "rth_";  // a value that is a handle already

// "refreshToken" or "refresh_token", as the page names the member.
bool is_token_name(std::string_view name);

// Where the value of the text begins: past a byte order mark and white space.
std::size_t value_start(std::string_view body);

// The end of the string whose opening quote is at `at`: the index of its closing quote, or npos. A
// quote after an odd run of backslashes is escaped and the search goes on past it.
std::size_t string_end(std::string_view text, std::size_t at);

// Whether a top-level member of an object body may be a refresh token to swap: one pass over the
// text that looks only at the keys of the outermost object, with no tree and no allocation. It may
// say yes to a text that is not JSON after all, or to a key written with escapes (the reader then
// decides); it never says no to a body the swap would change.
bool may_hold_refresh_token(std::string_view body);

}  // namespace velmo::api_proxy
