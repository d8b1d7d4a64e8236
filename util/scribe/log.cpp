/*
 * Builds the bracketed text of Fields, entries in sorted key order.
 */
#include "util/scribe/log.h"

#include "util/scribe/printf.h"

namespace scribe {

std::string Fields::String() const {
  std::string text = "[";
  bool first = true;
  for (const auto& [key, value] : *this) {
    // Putting the space before later entries leaves none trailing.
    if (!first) text += ' ';
    first = false;
    text += key;
    text += '=';
    text += jsonText(value);
  }
  text += ']';
  return text;
}

}  // namespace scribe
