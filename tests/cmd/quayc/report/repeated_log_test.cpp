#include "cmd/quayc/report/repeated_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using report::RepeatedLog;

struct Recorder {
  std::vector<std::string> lines;
  RepeatedLog::Clock::time_point now{};
  RepeatedLog log{30s, [this] { return now; },
                  [this](scribe::Level level, const std::string& line) {
                    lines.push_back(std::to_string(level) + " " + line);
                  }};
};

TEST(RepeatedLog, ALineRepeatedWithinTheWindowIsCountedNotLogged) {
  Recorder r;
  for (int i = 0; i < 1000; ++i) r.log.Log(2, "request u error HTTP 503");
  r.log.Log(2, "request u error HTTP 404");
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"2 request u error HTTP 503", "2 request u error HTTP 404"}));
  // Past the window the text is logged again, with the repeats it stood for.
  r.now += 30s;
  r.log.Log(2, "request u error HTTP 503");
  r.log.Log(2, "request u error HTTP 503");
  r.now += 31s;
  r.log.Log(2, "request u error HTTP 404");
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"2 request u error HTTP 503", "2 request u error HTTP 404",
                                      "2 request u error HTTP 503 (999 more times)",
                                      "2 request u error HTTP 404"}));
  // Flush reports what is still counted, once.
  r.log.Flush();
  r.log.Flush();
  EXPECT_EQ(r.lines.back(), "2 request u error HTTP 503 (1 more time)");
  EXPECT_EQ(r.lines.size(), 5u);
}

}  // namespace
