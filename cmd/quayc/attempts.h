// Attempts: the rule of -tries, which ends a run that keeps failing. The
// run loop tells it what each pass came to; it counts the failed attempts in
// a row and says when the run gives up. The run loop's thread only.
#pragma once

#include <cstdint>
#include <string>

namespace quayc {

class Attempts {
 public:
  // What one pass came to.
  enum class Pass {
    kBrought,   // a byte came: the row of failures starts again
    kFailed,    // its probe failed, or none of its requests brought a byte
    kSwitched,  // it only changed how the file is fetched: no attempt
  };
  // What a pass came to, from what the run loop sees once it is over: its
  // probe failed; a byte of the file came; it found that the server ignores
  // ranges, or that the file changed on the server, so the next pass goes
  // on another way.
  static Pass Judge(bool probeFailed, bool brought, bool switched);

  // The run gives up after limit failed attempts in a row; never when limit
  // is 0 or less.
  explicit Attempts(std::int32_t limit) : limit_(limit) {}

  // Counts pass; true when the run gives up now.
  bool Count(Pass pass);
  // Failed attempts in a row so far.
  std::int32_t Failed() const { return failed_; }

 private:
  const std::int32_t limit_;
  std::int32_t failed_ = 0;
};

// The line that gives up after failed attempts in a row: the last failure's
// text (empty when none was said), a word on the trusted roots when it was a
// certificate that none vouches for, and next, what continues the download
// ("; run the same command again ...", or empty).
std::string GiveUpText(std::int32_t failed, const std::string& failure, bool untrusted,
                       const std::string& next);

}  // namespace quayc
