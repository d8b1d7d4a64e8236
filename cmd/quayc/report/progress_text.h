// The words of the progress report and of the summary at the end of a run.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// "downloaded[<total>/<len>, <pct>%, <rate>/s]": the progress report's text.
// The percentage is total/len*100, or 0 while no length is known.
std::string ProgressText(std::int64_t total, std::int64_t len, std::int64_t rate);
// The summary at the end of a run: the progress text, then ",[<total>]".
std::string SummaryText(std::int64_t total, std::int64_t len, std::int64_t rate);

}  // namespace report
