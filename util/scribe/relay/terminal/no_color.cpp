/*
 * Rules out a null pointer before reading the first character, which alone settles the answer.
 */
#include "util/scribe/relay/terminal/no_color.h"

namespace terminal {

bool noColorRequested(const char* value) noexcept { return value != nullptr && *value != '\0'; }

}  // namespace terminal
