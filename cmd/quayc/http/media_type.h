// Parsing of a media type or disposition with parameters, as used by the
// Content-Disposition header: RFC 2045 tokens and quoted strings, RFC 2183
// dispositions, RFC 2231 extended and continued parameters. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct MediaType {
  std::string type;                           // lower-cased, e.g. "attachment"
  std::map<std::string, std::string> params;  // names lower-cased, values decoded
};

// Returns nothing when the text does not parse: a bad type, a parameter
// without "=", an unquoted value with a special character, an unterminated
// quoted string, or one name given twice with different values. RFC 2231
// values in a charset other than US-ASCII or UTF-8 are dropped, not errors.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace http
