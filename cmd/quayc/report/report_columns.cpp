/*
 * Builds the named values for a progress line and for the final summary. An unknown length, HTTP
 * version or first-byte time becomes null, so a reader can tell it from a real value.
 */
#include "cmd/quayc/report/report_columns.h"

namespace report {

namespace {

// Zero is a known length, that of an empty file, and stays a number; only a negative one turns
// into null.
nlohmann::json lengthValue(std::int64_t len) {
  return len >= 0 ? nlohmann::json(len) : nlohmann::json(nullptr);
}

}  // namespace

scribe::Columns ProgressColumns(std::int64_t total, std::int64_t len, std::int64_t rate,
                                std::int64_t connections) {
  // Stays a number even where length is null: 50 of 200 gives 25, while a len of 0 or -1 gives 0,
  // so 0 alone does not tell an unknown length from a start.
  const double percent =
      len > 0 ? static_cast<double>(total) / static_cast<double>(len) * 100 : 0.0;
  return scribe::Columns{{"event", "progress"}, {"total", total}, {"length", lengthValue(len)},
                         {"percent", percent},  {"rate", rate},   {"connections", connections}};
}

scribe::Columns SummaryColumns(const Summary& s) {
  scribe::Columns columns{
      {"event", "summary"},
      {"url", s.Url},
      {"output", s.Output},
      {"fetched", s.Fetched},
      {"total", s.Total},
      {"length", lengthValue(s.Length)},
      {"seconds", s.Seconds},
      {"rate", s.Rate},
      {"connections", s.Connections},
      {"connectionsOpened", s.ConnectionsOpened},
      {"requests", s.Requests},
      {"retried", s.Retried},
      {"httpVersion", s.HttpVersion.empty() ? nlohmann::json(nullptr)
                                            : nlohmann::json(std::string(s.HttpVersion))},
      {"firstByteSeconds",
       s.FirstByteSeconds ? nlohmann::json(*s.FirstByteSeconds) : nlohmann::json(nullptr)},
      {"exitStatus", s.ExitStatus},
  };
  // Without sources the key is left out altogether rather than set to an empty array.
  if (!s.Sources.empty()) {
    nlohmann::json sources = nlohmann::json::array();
    for (const SourceSummary& source : s.Sources) {
      sources.push_back({{"url", source.Url},
                         {"bytes", source.Bytes},
                         {"requests", source.Requests},
                         {"dropped", source.Dropped.empty() ? nlohmann::json(nullptr)
                                                            : nlohmann::json(source.Dropped)}});
    }
    columns["sources"] = std::move(sources);
  }
  return columns;
}

}  // namespace report
