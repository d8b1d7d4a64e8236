// StreamWindow: the storage of an output that cannot take positional writes
// (a pipe, a FIFO, a socket, a terminal, standard output given as "-"). The
// bytes past those the file has taken are held in memory, in a ring of a
// fixed size, the window; one thread of its own follows the front and
// writes what it passed to the file in order. A writer whose bytes do not
// fit the window waits, on its own thread, until the file (and every other
// follower of the front) has taken enough; a stop ends that wait at once.
// Thread-safe: writers put disjoint spans at once; the ring's memory is
// published through the front's lock (see Front).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "cmd/quayc/output/front.h"
#include "cmd/quayc/output/in_order_writer.h"
#include "util/core/error.h"
#include "util/core/file.h"

namespace output {

class StreamWindow {
 public:
  // What the window's thread says when the file takes no more: the reader
  // went away (ErrReaderGone) or a write failed (the system's error), after
  // sent bytes. Called once, on that thread, before the front is closed.
  using Broken = std::function<void(const core::Error& why, std::int64_t sent)>;

  // Writes into file, which it keeps open, from byte 0 of the file on;
  // size is the window in bytes.
  StreamWindow(core::File& file, std::int64_t size, Front& front, Broken broken);
  StreamWindow(const StreamWindow&) = delete;
  StreamWindow& operator=(const StreamWindow&) = delete;
  // Stops the thread at once, whatever it waits for.
  ~StreamWindow();

  std::int64_t Size() const { return size_; }

  // Holds bytes that belong at offset at, waiting until they fit the
  // window, and lands them on the front unless land is false (the owner
  // lands them later, see Output::Land). Bytes below the front are held
  // already, or gone to the file: they are dropped. ErrWriteStopped when
  // stop came first or the file takes no more (see Failure).
  core::Error Put(std::string_view bytes, std::int64_t at, bool land, std::stop_token stop);

  // The bytes held from at on, at most n, up to where the ring wraps; at
  // must lie between the lowest follower's position and the front.
  std::string_view View(std::int64_t at, std::int64_t n) const;

  // Bytes the file has taken.
  std::int64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  // Why the file takes no more; none while it does.
  core::Error Failure() const;

 private:
  void drain(std::stop_token stop);
  void fail(core::Error err);

  const std::int64_t size_;
  Front& front_;
  Broken broken_;
  std::unique_ptr<char[]> ring_;
  InOrderWriter writer_;
  std::atomic<std::int64_t> sent_{0};
  mutable std::mutex failMu_;
  core::Error failure_;  // guarded by failMu_
  Front::Follower follower_ = 0;
  // Declared last: started when everything above is ready, stopped first.
  std::jthread thread_;
};

}  // namespace output
