// The log record (Log) and the named-value maps a record or logger carries
// (Columns, Fields). A record is pooled by its logger and belongs to one
// logging call at a time; nothing here has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/core/value.h"
#include "util/scribe/level.h"
#include "util/scribe/stacktrace.h"

namespace scribe {

class Logger;

// Named values attached to one record: passed among Logf's arguments, they
// are taken out of the format's arguments and merged into the record. A type
// of its own, so that a plain map argument is formatted, not merged. Values
// are JSON values: anything nlohmann::json can hold.
class Columns : public std::map<std::string, nlohmann::json> {
 public:
  using std::map<std::string, nlohmann::json>::map;
};

// Named values with a bracketed text form.
class Fields : public std::map<std::string, nlohmann::json> {
 public:
  using std::map<std::string, nlohmann::json>::map;

  // "[k1=v1 k2=v2]", each value in its default text form (a JSON string
  // without quotes, anything else as compact JSON); "[]" when empty.
  std::string String() const;
};

// One log record. Printed through the logger's printer, which recognises it
// as a core::Value; the renderer reads the logger's settings through Logger.
class Log final : public core::Value {
 public:
  // The logger that made the record; set once, kept across reuses.
  scribe::Logger* Logger = nullptr;
  // When the record was made; the zero time point when the logger has no
  // time layout.
  std::chrono::system_clock::time_point Time;
  // Time in whole seconds since the Unix epoch; 0 with no time.
  std::int64_t Timestamp = 0;
  scribe::Level Level = 0;
  std::string Message;
  // None when the call passed no Columns; an empty map when it passed only
  // empty ones.
  std::optional<scribe::Columns> Columns;
  // Caller frames, for debug records only.
  std::vector<Frame> Stacktrace;
  // The logger's NewLine when the record was made.
  bool NewLine = false;
};

}  // namespace scribe
