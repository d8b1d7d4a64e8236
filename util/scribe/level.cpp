#include "util/scribe/level.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/scribe/lower_case.h"
#include "util/scribe/utf8.h"

namespace scribe {
namespace {

// Full Unicode lower-casing, one character at a time (so U+0130, capital I
// with dot, becomes a plain i). Invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view text) {
  // ASCII text (every configured name in practice) lowers the same way
  // without asking the system's tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, width] = DecodeRune(text.substr(i));
    AppendRune(lowered, lowerRune(rune));
    i += width;
  }
  return lowered;
}

// The records and the table that points at them. Made on first use and never
// destroyed, so a record rendered while the process exits is still there.
struct levelTableStorage {
  std::array<LevelMetadata, 7> records{{
      {"disable", {"disabled"}, "", 0, {}},
      {"fatal", {}, "[FTAL]", 31, {relay::Background}},
      {"error", {}, "[ERRO]", 31, {}},
      {"warn", {"warning"}, "[WARN]", 35, {}},
      {"info", {}, "[INFO]", 36, {}},
      {"debug", {}, "[DBUG]", 33, {}},
      {"trace", {}, "[TRAC]", 32, {}},
  }};
  std::map<Level, LevelMetadata*> table;

  levelTableStorage() {
    for (std::size_t i = 0; i < records.size(); ++i) {
      table.emplace(static_cast<Level>(i), &records[i]);
    }
  }
};

}  // namespace

void LevelMetadata::SetText(std::string title, int colorCode,
                            std::vector<relay::RichOption> style) {
  Title = std::move(title);
  ColorCode = colorCode;
  Style = std::move(style);
}

const std::map<Level, LevelMetadata*>& LevelTable() {
  static const levelTableStorage* const storage = new levelTableStorage();
  return storage->table;
}

std::optional<Level> FindLevel(std::string_view text) {
  const std::string lowered = toLower(text);
  for (const auto& [level, meta] : LevelTable()) {
    if (toLower(meta->Name) == lowered) return level;
    for (const std::string& name : meta->AlternativeNames) {
      if (toLower(name) == lowered) return level;
    }
  }
  return std::nullopt;
}

Level ParseLevel(std::string_view text) { return FindLevel(text).value_or(0); }

std::string String(Level level) {
  const auto& table = LevelTable();
  const auto it = table.find(level);
  return it == table.end() ? std::string() : it->second->Name;
}

std::pair<std::string, core::Error> MarshalJSON(Level level) {
  const auto& table = LevelTable();
  const auto it = table.find(level);
  if (it == table.end()) return {std::string(), core::Errorf("unknown level {}", String(level))};
  return {'"' + it->second->Name + '"', core::Error()};
}

void SetErrorText(std::string title, int colorCode, std::vector<relay::RichOption> style) {
  LevelTable().at(2)->SetText(std::move(title), colorCode, std::move(style));
}

void SetWarnText(std::string title, int colorCode, std::vector<relay::RichOption> style) {
  LevelTable().at(3)->SetText(std::move(title), colorCode, std::move(style));
}

void SetInfoText(std::string title, int colorCode, std::vector<relay::RichOption> style) {
  LevelTable().at(4)->SetText(std::move(title), colorCode, std::move(style));
}

void SetDebugText(std::string title, int colorCode, std::vector<relay::RichOption> style) {
  LevelTable().at(5)->SetText(std::move(title), colorCode, std::move(style));
}

void SetTraceText(std::string title, int colorCode, std::vector<relay::RichOption> style) {
  LevelTable().at(6)->SetText(std::move(title), colorCode, std::move(style));
}

}  // namespace scribe
