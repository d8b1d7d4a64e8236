// The named values the progress lines and the summary carry beside their
// text: what a machine reads of them when the log is written as JSON lines
// (-json); the text lines show none of them. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/scribe/log.h"

namespace report {

// A progress line's: "event": "progress", "total" (bytes in the file),
// "length" (null while unknown), "percent", "rate" (bytes in the last
// second) and "connections" (at work now).
scribe::Columns ProgressColumns(std::int64_t total, std::int64_t len, std::int64_t rate,
                                std::int64_t connections);

// What one source of the file brought (with -mirror).
struct SourceSummary {
  std::string Url;  // redacted
  std::int64_t Bytes = 0;
  std::int64_t Requests = 0;
  std::string Dropped;  // why it was not used (any more); empty while it was
};

// What a run came to.
struct Summary {
  std::string Url;  // redacted
  std::string Output;
  std::int64_t Fetched = 0;  // bytes written by this run
  std::int64_t Total = 0;    // bytes in the file, those found on disk included
  std::int64_t Length = 0;   // negative while unknown
  double Seconds = 0;
  std::int64_t Rate = 0;               // of the bytes this run fetched, over its seconds
  std::int64_t Connections = 0;        // the most at work at once
  std::int64_t ConnectionsOpened = 0;  // connections made, replacements included
  std::int64_t Requests = 0;
  std::int64_t Retried = 0;
  std::string_view HttpVersion;  // empty: no answer came
  std::optional<double> FirstByteSeconds;
  int ExitStatus = 0;
  // With mirrors, each source's figures, -u's first; empty otherwise.
  std::vector<SourceSummary> Sources{};
};

// The summary's: "event": "summary" and every figure of Summary, by its
// name in camel case ("url", "output", "fetched", "total", "length",
// "seconds", "rate", "connections", "connectionsOpened", "requests",
// "retried", "httpVersion", "firstByteSeconds", "exitStatus"); null for
// what is unknown. With mirrors, "sources" too: one object per source
// ("url", "bytes", "requests", and "dropped" with why, or null).
scribe::Columns SummaryColumns(const Summary& s);

}  // namespace report
