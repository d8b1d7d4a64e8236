#include "cmd/quayc/attempts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quayc::Attempts;
using Pass = Attempts::Pass;

TEST(Attempts, JudgeWhatAPassCameTo) {
  struct Case {
    bool probeFailed, brought, switched;
    Pass want;
  };
  const Case cases[] = {
      {true, false, false, Pass::kFailed},    // no connection, an error status
      {false, true, false, Pass::kBrought},   // a byte came
      {false, true, true, Pass::kBrought},    // bytes came, then ranges were refused
      {false, false, true, Pass::kSwitched},  // ranges ignored, or the file changed
      {false, false, false, Pass::kFailed},   // every request failed without a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.probeFailed << c.brought << c.switched);
    EXPECT_EQ(Attempts::Judge(c.probeFailed, c.brought, c.switched), c.want);
  }
}

// The run gives up at the limit'th failure in a row: a byte starts the row
// again, a pass that only switched how the file is fetched neither counts
// nor breaks it, and a limit of 0 or less never gives up.
TEST(Attempts, GiveUpAfterTheLimitOfFailuresInARow) {
  struct Case {
    const char* name;
    int limit;
    std::vector<Pass> passes;
    int givesUpAt;  // the pass (from 1) whose count gives up; 0: none
  };
  const Case cases[] = {
      {"one attempt, no retry", 1, {Pass::kFailed}, 1},
      {"three failures", 3, {Pass::kFailed, Pass::kFailed, Pass::kFailed, Pass::kFailed}, 3},
      {"a byte starts the row again",
       2,
       {Pass::kFailed, Pass::kBrought, Pass::kFailed, Pass::kFailed},
       4},
      {"a switch is no attempt",
       2,
       {Pass::kFailed, Pass::kSwitched, Pass::kSwitched, Pass::kFailed},
       4},
      {"never at 0", 0, std::vector<Pass>(50, Pass::kFailed), 0},
      {"never below 0", -1, std::vector<Pass>(50, Pass::kFailed), 0},
      {"bytes every time", 1, std::vector<Pass>(5, Pass::kBrought), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempts attempts(c.limit);
    int gaveUp = 0;
    for (std::size_t i = 0; i < c.passes.size() && gaveUp == 0; ++i) {
      if (attempts.Count(c.passes[i])) gaveUp = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(gaveUp, c.givesUpAt);
    if (gaveUp != 0) {
      EXPECT_EQ(attempts.Failed(), c.limit);
    }
  }
}

TEST(GiveUpText, Table) {
  struct Case {
    int failed;
    const char* failure;
    bool untrusted;
    const char* next;
    const char* want;
  };
  const Case cases[] = {
      {1, "HTTP 404 Not Found", false, "",
       "gave up after 1 attempt that brought no byte: HTTP 404 Not Found"},
      {3, "HTTP 503 Service Unavailable", false,
       "; run the same command again to continue the download",
       "gave up after 3 attempts in a row that brought no byte: HTTP 503 Service Unavailable; run "
       "the same command again to continue the download"},
      {2, "SSL certificate problem: self-signed certificate", true, "",
       "gave up after 2 attempts in a row that brought no byte: SSL certificate problem: "
       "self-signed certificate; SSL_CERT_FILE names the trusted roots"},
      {2, "", false, "", "gave up after 2 attempts in a row that brought no byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quayc::GiveUpText(c.failed, c.failure, c.untrusted, c.next), c.want);
  }
}

}  // namespace
