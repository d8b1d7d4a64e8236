// BodySink: the one way an answer's body reaches the output. It writes the
// body through a LeaseWriter into the leases of the segment table, from the
// offset the answer starts at and never past the end the answer names, and
// keeps the first write error in the pass (which then stops). A ranged
// answer fills the lease it asked for; a sequential one (the probe's
// whole-file answer, a stream) walks on into the following segments no other
// worker holds, or whose owner is in its way (see SegmentTable::ClaimAt).
// The digests a ranged answer gives of its range are checked
// before its bytes count. Belongs to one worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/quayc/http/range_check.h"
#include "cmd/quayc/output/lease_writer.h"
#include "cmd/quayc/schedule/pass.h"
#include "cmd/quayc/schedule/segment_table.h"

namespace output {

class BodySink {
 public:
  enum class Walk {
    // The lease the writer holds and no further: a ranged answer.
    kOneLease,
    // On into the following segments no other worker holds or that it takes
    // over (see SegmentTable::ClaimAt), stopping where bytes are on disk
    // already: the probe's answer, which need not read them again.
    kOnward,
    // The same, reading through bytes on disk: a stream, which has no other
    // way to reach the bytes after them.
    kOnwardThroughDone,
  };

  // reserve: storage may be reserved ahead of the writes (a known length).
  BodySink(schedule::SegmentTable& table, LeaseWriter& writer, schedule::Pass& pass, Walk walk,
           bool reserve);
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The answer's body holds the bytes from offset on, up to end (exclusive)
  // when the answer names one.
  void Start(std::int64_t offset, std::optional<std::int64_t> end);
  // The answer gives digests of the range it carries (after Start, with an
  // end, for a ranged answer): its bytes wait for the check (see
  // LeaseWriter::Hold) until Settle.
  void CheckRange(std::vector<http::ExpectedDigest> digests);
  enum class Checked { kNone, kMatch, kMismatch, kUnchecked };
  // Ends the range's check, once the transfer is over: bytes that match
  // land and count; bytes of a body cut short (a split, a broken
  // connection) land unchecked, with a debug line; bytes that do not match
  // are forgotten and the lease stays for the same range, with a warning
  // that says it is fetched again when again is set, else an error.
  Checked Settle(bool again);
  // The next bytes of the body. False ends the transfer: the bytes after
  // this point are another lease's, past what was asked, past the end the
  // answer named (Overran), or could not be written (WriteFailed).
  bool Take(std::string_view data);
  // Writes what is gathered, keeping the lease: the body pauses for a while.
  void Flush();
  // Writes what is gathered and gives the lease still held back (to rest
  // until the next pass when rest is set and it took nothing).
  void Finish(bool rest = false);

  // The offset the next byte of the body belongs at.
  std::int64_t Offset() const { return offset_; }
  // The body reached the end of what the table asks for (the cap of an
  // unknown length).
  bool AtEnd() const { return atEnd_; }
  // The body ran past the end its head named: a broken answer.
  bool Overran() const { return overran_; }
  bool WriteFailed() const { return writeFailed_; }

 private:
  // Takes the segment at the current offset, when Walk allows; false when
  // the bytes from here on are not this body's to write.
  bool claimNext();
  // The lease ended where the next begins: the walk takes that next one
  // before it lets this one go. False when the walk is over.
  bool walkOn();
  // Begins lease, or, without one, finds whether the walk has reached the
  // end of what is asked. False without a lease.
  bool begin(std::optional<schedule::SegmentTable::Lease> lease);
  // The walk's rate in bytes per second, which its claims weigh; 0 while
  // unknown.
  double walkRate() const;
  bool fail(core::Error err);

  schedule::SegmentTable& table_;
  LeaseWriter& writer_;
  schedule::Pass& pass_;
  const Walk walk_;
  const bool reserve_;
  std::int64_t offset_ = 0;
  std::optional<std::int64_t> end_;
  bool atEnd_ = false;
  bool overran_ = false;
  bool writeFailed_ = false;
  std::optional<http::RangeCheck> check_;
  // When the body's first byte came, and its offset.
  std::optional<std::chrono::steady_clock::time_point> walkStart_;
  std::int64_t walkFrom_ = 0;
};

}  // namespace output
