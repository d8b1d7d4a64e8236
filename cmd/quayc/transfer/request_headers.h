// The user's request headers (-header "Name: value"): how one is read and
// refused, and which of them a request of a redirect chain carries. A header
// that proves who is asking goes only to the origin the chain started at.
// Pure functions but SameOrigin, which asks libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace transfer {

struct Header {
  std::string Name;   // as given
  std::string Value;  // without the blanks around it; may be empty
};

// Reads "Name: value". Refused, with the reason (which never quotes the
// value, nor the text of an argument that has no name, since it may be a
// secret): no colon, an empty name or one that is not an HTTP token, a
// control character or line break in the name or the value, or a header
// the downloader sets itself (Range, If-Range, Host, Content-Length,
// Transfer-Encoding, Connection; names match without regard to case).
// Returns the reason, "" when header was set.
std::string ParseHeader(std::string_view text, Header& header);

// Authorization, Cookie and Proxy-Authorization (in any letter case): sent
// only to the origin a chain started at, never after a redirect to another
// host, port or scheme.
bool IsCredential(std::string_view name);

// The header lines of one request, in the order given: "Name: value", or
// "Name;" for an empty value (libcurl's way to send a header with no value),
// without the credentials when toFirstOrigin is false.
std::vector<std::string> HeaderLines(const std::vector<Header>& headers, bool toFirstOrigin);

// True when both URLs have the same scheme, host and port (a port left out
// counts as the scheme's own; schemes and hosts compare without regard to
// case). False when either does not parse.
bool SameOrigin(const std::string& a, const std::string& b);

}  // namespace transfer
