// HTTP dates (Retry-After, and any field that carries one): the three forms
// a recipient must accept. A pure function, safe from any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace http {

// The time an HTTP date names, in seconds since the epoch: the preferred
// form "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" (a two-digit year is 1969 to 2068) and asctime's "Sun Nov  6
// 08:49:37 1994". Nothing for anything else, a date that does not exist
// included.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace http
