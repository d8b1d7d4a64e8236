// Naming the output file from the server's answer (for -o ""): the decoded
// path of the final URL, replaced by a Content-Disposition "filename" when
// one is given. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/core/error.h"

namespace quayc {

// The last segment of a decoded URL path: "." for an empty path, "/" when
// only slashes remain, otherwise the text after the last "/" once trailing
// slashes are stripped.
std::string NameFromPath(std::string_view decodedPath);

// Percent-decodes a URL path; an escape that is not two hex digits is kept
// as it stands.
std::string DecodePath(std::string_view path);

// The last path segment (after the last "/" or "\") of the header's
// "filename" parameter, when the header parses and that segment is a usable
// name (see CheckOutputName); nothing otherwise.
std::optional<std::string> NameFromDisposition(std::string_view header);

// A name taken from the network may not hold a NUL byte and may not name a
// directory ("", ".", "..", "/"); returns the reason when it is refused.
core::Error CheckOutputName(std::string_view name);

}  // namespace quayc
