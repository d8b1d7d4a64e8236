// The user's standing request for plain output: NO_COLOR set to any non-empty
// value turns colour off on every output, whatever the console could show.
// Stateless and safe from any thread.
#pragma once

namespace terminal {

// Whether value, the text of NO_COLOR (nullptr when unset), asks for no
// colour: any non-empty text does, "0" included; unset or empty does not.
bool noColorRequested(const char* value) noexcept;

}  // namespace terminal
