// LeaseWriter: gathers the bytes of one lease in a buffer of its own and
// writes them with one positional write, in its turn at the output, when
// the buffer is full, when the lease's end is reached, when the lease ends
// and when the bytes in it have waited kMaxGatherAge, so a worker makes one
// system call per buffer rather than one per chunk that libcurl hands over,
// and a slow connection's bytes still show in the progress within moments.
// It reserves storage a step ahead of what it writes (for a file of known
// length), asks the table for the lease's current end before it takes bytes
// past what it was granted, and keeps the worker's rate, which splits weigh.
// Only written bytes are counted in the table, and bytes that wait for a
// check only once they pass it. Belongs to one worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "cmd/quayc/output/output.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "util/core/error.h"

namespace output {

class LeaseWriter {
 public:
  // 256 KiB: one write per sixteen of libcurl's 16 KiB chunks.
  static constexpr std::size_t kDefaultBuffer = 256 << 10;
  // Storage is reserved ahead of the lease's writes by as much as the lease
  // has written, within these bounds.
  static constexpr std::int64_t kMinReserveStep = 1 << 20;
  static constexpr std::int64_t kReserveStep = 32 << 20;
  // Bytes gathered this long ago are written with the next ones that come,
  // full buffer or not: only then are they counted, and a connection that
  // brings less than a buffer in this time (a slow link, or a share of a
  // rate limit that never runs dry) would otherwise show nothing in the
  // progress, and leave nothing a killed run could keep, for as long as it
  // takes to fill one.
  static constexpr std::chrono::milliseconds kMaxGatherAge{250};

  // out is used at each write only, so the writer may be made before the
  // output is opened. stop ends a write that waits for room at the output
  // (the worker's pass's token).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LeaseWriter(Output& out, std::size_t bufferSize = kDefaultBuffer);
  // clock tells the time the rate is measured by.
  LeaseWriter(Output& out, std::stop_token stop, std::size_t bufferSize = kDefaultBuffer,
              Clock clock = std::chrono::steady_clock::now);
  LeaseWriter(const LeaseWriter&) = delete;
  LeaseWriter& operator=(const LeaseWriter&) = delete;
  // Finishes a lease still held (errors are dropped: the bytes stay missing).
  ~LeaseWriter();

  // Starts writing a lease of table at its first missing byte. The previous
  // lease must have been finished. With reserve, storage is reserved in
  // steps ahead of the writes, up to the lease's end: only for a file whose
  // length is known, as a reservation grows the file to where it ends.
  void Begin(schedule::SegmentTable& table, schedule::SegmentTable::Lease lease,
             bool reserve = false);
  bool Holding() const { return lease_.has_value(); }

  struct PutResult {
    std::size_t Taken = 0;  // bytes of data taken, from its start
    bool Ended = false;     // the lease ended before all of data was taken: the rest is not ours
    core::Error Err;        // a write failed; nothing more is taken
  };
  // Takes bytes that belong at Position() on.
  PutResult Put(std::string_view data);

  // Writes what is gathered now, keeping the lease: the body pauses, and
  // the file should show what has arrived. Returns a write error.
  core::Error Flush() { return flush(); }
  // From now on until Confirm or Discard, the lease's bytes are written but
  // neither landed on the output's front nor counted in the table: they
  // wait for a check. Before the lease's first byte only.
  void Hold();
  // The held bytes are right: they land and count. Returns a write error.
  core::Error Confirm();
  // The held bytes are wrong: forgotten, and the lease starts over at its
  // first byte.
  void Discard();

  // Writes what is gathered, gives the lease back (to rest until the next
  // pass when rest is set). Held bytes are forgotten (see Discard). Returns
  // a write error.
  core::Error Finish(bool rest = false);

  // The offset the next byte belongs at.
  std::int64_t Position() const { return pos_; }
  // Bytes taken since Begin (gathered or written).
  std::int64_t Taken() const { return pos_ - from_; }
  // Bytes taken and not yet written: they go out with the next write.
  std::int64_t Gathered() const { return static_cast<std::int64_t>(gathered_); }
  // The lease's bytes not taken yet, from Position() to its current end;
  // nothing while no lease is held.
  std::optional<http::ByteSpan> Rest() const;
  // This writer's rate in bytes per second, from the lease's first byte on
  // (its request's round trip left out): of the lease under way once it has
  // run 200 ms (or, a piece of a window, brought 1 MiB), else of the last
  // lease that moved enough to tell; 0 while unknown. What splits weigh (see
  // SegmentTable::Claim).
  double Rate() const;
  // Rate, but of the lease under way once it has run 50 ms and brought
  // 256 KiB: soon enough to tell apart sources whose connections bring two
  // or more times as much, which a split's finer weighing need not.
  double QuickRate() const;

 private:
  core::Error flush();
  double leaseRate() const;

  Output& out_;
  const std::stop_token stop_;
  const Clock clock_;
  schedule::SegmentTable* table_ = nullptr;
  const std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::optional<schedule::SegmentTable::Lease> lease_;
  std::int64_t from_ = 0;
  std::int64_t pos_ = 0;      // next byte's offset
  std::int64_t limit_ = 0;    // granted: bytes below it may be taken
  std::size_t gathered_ = 0;  // bytes in buf_, which belong at pos_ - gathered_
  // When the first of the gathered bytes came.
  std::chrono::steady_clock::time_point gatheredAt_{};
  std::int64_t reserved_ = 0;  // storage is reserved below here in this lease
  bool reserve_ = false;
  bool piece_ = false;  // the lease is a piece of a window's table
  bool held_ = false;   // bytes from from_ on wait for Confirm or Discard
  // When the lease's first byte came; none before it.
  std::optional<std::chrono::steady_clock::time_point> firstAt_;
  double lastRate_ = 0;
};

}  // namespace output
