#include "util/scribe/formatter.h"

#include <cmath>
#include <exception>
#include <string_view>

namespace scribe {
namespace {

using orderedJson = nlohmann::ordered_json;

// Whether every number in value has a JSON form (NaN and the infinities
// have none).
bool allFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allFinite(element)) return false;
    }
  }
  return true;
}

// The record's JSON form; nothing when it has none.
std::optional<orderedJson> recordJson(const Log& log) {
  const auto [level, err] = MarshalJSON(log.Level);
  if (err) return std::nullopt;
  orderedJson object = orderedJson::object();
  if (log.Timestamp != 0) object["timestamp"] = log.Timestamp;
  object["level"] = orderedJson::parse(level);
  object["message"] = log.Message;
  if (log.Columns && !log.Columns->empty()) {
    orderedJson columns = orderedJson::object();
    // The map is sorted by name, and so are the objects nested in a value.
    for (const auto& [name, value] : *log.Columns) {
      if (!allFinite(value)) return std::nullopt;
      columns[name] = orderedJson(value);
    }
    object["columns"] = std::move(columns);
  }
  if (!log.Stacktrace.empty()) {
    orderedJson frames = orderedJson::array();
    for (const Frame& frame : log.Stacktrace) {
      frames.push_back(orderedJson{{"function", frame.Function}, {"source", frame.Source}});
    }
    object["stacktrace"] = std::move(frames);
  }
  return object;
}

// The text of value, compact or with one indent per nesting level, with the
// HTML-sensitive characters escaped, followed by a line feed.
std::string encode(const orderedJson& value, const std::string& indent) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  std::string dumped;
  if (indent.empty()) {
    dumped = value.dump(-1, ' ', false, replace);
  } else {
    // Indented with one tab per level, then each line's leading tabs become
    // the indent: a tab inside a string is always escaped, so raw tabs in the
    // text are indentation only.
    const std::string tabbed = value.dump(1, '\t', false, replace);
    bool lineStart = true;
    for (const char c : tabbed) {
      if (lineStart && c == '\t') {
        dumped += indent;
        continue;
      }
      lineStart = c == '\n';
      dumped += c;
    }
  }
  // Outside strings JSON text holds none of these, so every occurrence is
  // inside a string and can be escaped in place.
  std::string text;
  text.reserve(dumped.size() + 1);
  for (const char c : dumped) {
    switch (c) {
      case '<': text += "\\u003c"; break;
      case '>': text += "\\u003e"; break;
      case '&': text += "\\u0026"; break;
      default: text += c;
    }
  }
  text += '\n';
  return text;
}

}  // namespace

bool JSONFormatter::Format(core::Writer& w, const Log& log) {
  try {
    std::shared_ptr<const encoder> enc;
    {
      std::shared_lock lock(mu);
      if (const auto it = encoders.find(log.Level); it != encoders.end()) enc = it->second;
    }
    if (!enc) {
      // Two threads missing at once each make one; the later store stays.
      enc = std::make_shared<const encoder>(encoder{&w, Indent});
      std::unique_lock lock(mu);
      encoders[log.Level] = enc;
    }
    const std::optional<orderedJson> object = recordJson(log);
    if (!object) return false;
    const std::string text = encode(*object, enc->indent);
    // The text is built outside the lock; the one write per record is what
    // must not overlap another.
    std::lock_guard guard(encMu);
    return !enc->w->Write(text).err;
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<Formatter> JSONFormatter::Options(const std::vector<std::any>& options) const {
  std::string indent = Indent;
  for (const std::any& option : options) {
    if (const auto* s = std::any_cast<std::string>(&option)) {
      indent = *s;
    } else if (const auto* v = std::any_cast<std::string_view>(&option)) {
      indent = std::string(*v);
    } else if (const auto* p = std::any_cast<const char*>(&option); p != nullptr && *p != nullptr) {
      indent = *p;
    }
  }
  return std::make_shared<JSONFormatter>(std::move(indent));
}

}  // namespace scribe
