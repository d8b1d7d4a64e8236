#include "cmd/quayc/report/answer_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using report::AnswerLog;
using Other = AnswerLog::OtherVersion;

// Answers of another version: the first while bytes of the version flow,
// else the second, ends ranges, once; a few in a row with no byte of the
// version between show the file changed, unless bytes of the version flow.
// A new version starts over.
TEST(AnswerLog, AnswersOfAnotherVersionEndRangesThenShowAChange) {
  struct Step {
    enum { kOther, kVersion, kNewVersion } what;
    bool flowing;
    Other want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing flows",
       {{Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kRangesEnd},
        {Step::kOther, false, Other::kFileChanged}}},
      {"bytes of the version between",
       {{Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kRangesEnd},
        {Step::kVersion, false, {}},
        {Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kDropped}}},
      {"a stream of the version flows",
       {{Step::kOther, true, Other::kRangesEnd},
        {Step::kOther, true, Other::kDropped},
        {Step::kOther, true, Other::kDropped},
        {Step::kOther, true, Other::kDropped},
        {Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kFileChanged}}},
      {"a new version",
       {{Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kRangesEnd},
        {Step::kNewVersion, false, {}},
        {Step::kOther, false, Other::kDropped},
        {Step::kOther, false, Other::kRangesEnd}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLog log("http://127.0.0.1/file");
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(++n);
      switch (s.what) {
        case Step::kOther: EXPECT_EQ(log.SawOtherVersion(s.flowing), s.want); break;
        case Step::kVersion: log.SawVersion(); break;
        case Step::kNewVersion: log.NewVersion(); break;
      }
    }
    EXPECT_FALSE(log.RangesGivenUp()) << "the ranges of another version are not refused for good";
  }
}

}  // namespace
