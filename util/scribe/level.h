// Log levels and the level table: names, console titles and colours.
// LevelTable is built on first use and never gains or loses entries; its
// records have no lock, so SetText is safe only while nothing is rendering.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/core/error.h"
#include "util/scribe/relay/color.h"

namespace scribe {

// Severity of a record and a logger's threshold: 0 disable, 1 fatal, 2 error,
// 3 warn, 4 info, 5 debug, 6 trace. Values above 6 can be stored but have no
// entry in LevelTable.
using Level = std::uint32_t;

// The levels a caller logs at, by name.
inline constexpr Level kLevelFatal = 1;
inline constexpr Level kLevelError = 2;
inline constexpr Level kLevelWarn = 3;
inline constexpr Level kLevelInfo = 4;
inline constexpr Level kLevelDebug = 5;
inline constexpr Level kLevelTrace = 6;

struct LevelMetadata {
  std::string Name;                           // canonical name
  std::vector<std::string> AlternativeNames;  // further names that parse to the level
  std::string Title;                          // tag that starts a console line
  int ColorCode = 0;                          // ANSI colour code of the title
  std::vector<relay::RichOption> Style;       // further colour options for the title

  // Replaces Title, ColorCode and Style, all three; an empty style clears it.
  void SetText(std::string title, int colorCode, std::vector<relay::RichOption> style);
};

// The seven levels 0..6, each mapped to its record. Built on first call
// (thread-safe, no dependence on static initialisation order); the map never
// changes afterwards, the records change only through SetText.
const std::map<Level, LevelMetadata*>& LevelTable();

// The level whose name or alternative name equals the text after full
// Unicode lower-casing; none when no level does. Blanks are not trimmed.
std::optional<Level> FindLevel(std::string_view text);

// FindLevel's level, or 0 (disable) when the text names none.
Level ParseLevel(std::string_view text);

// The level's name; empty for a level without an entry.
std::string String(Level level);

// The level's name as a JSON string; for a level without an entry, no bytes
// and the error "unknown level " (the name of such a level is empty).
std::pair<std::string, core::Error> MarshalJSON(Level level);

// SetText of the records of levels 2 (error) to 6 (trace).
void SetErrorText(std::string title, int colorCode, std::vector<relay::RichOption> style);
void SetWarnText(std::string title, int colorCode, std::vector<relay::RichOption> style);
void SetInfoText(std::string title, int colorCode, std::vector<relay::RichOption> style);
void SetDebugText(std::string title, int colorCode, std::vector<relay::RichOption> style);
void SetTraceText(std::string title, int colorCode, std::vector<relay::RichOption> style);

}  // namespace scribe
