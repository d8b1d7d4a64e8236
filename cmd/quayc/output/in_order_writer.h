// InOrderWriter: writes an output that takes no positional writes (a pipe, a
// FIFO, a socket, a console) in order, in a way a stop reaches at once even
// while the reader takes nothing. One thread writes; Wake may be called from
// any other. One source file per platform.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>

#include "util/core/error.h"
#include "util/core/file.h"

namespace output {

// The reader of an output written in order went away (EPIPE; a pipe being
// closed on Windows): nothing more can reach it, so the run ends without a
// retry.
extern const core::Error ErrReaderGone;
// A write that waited for room in the window was stopped, or the file takes
// no more (the output has said why): its bytes are not written, and the
// writer has nothing to add.
extern const core::Error ErrWriteStopped;

class InOrderWriter {
 public:
  // The most one write hands the file: a pipe raised to its usual largest
  // size takes this much at once.
  static constexpr std::size_t kMaxWrite = 1 << 20;

  // Writes into file, which it keeps open. Aborts when the system cannot
  // give it what it waits with (out of descriptors at start-up).
  explicit InOrderWriter(core::File& file);
  InOrderWriter(const InOrderWriter&) = delete;
  InOrderWriter& operator=(const InOrderWriter&) = delete;
  ~InOrderWriter();

  // Writes all of bytes, waiting for the file to take them: ErrWriteStopped
  // when stop was requested first (Wake ends a wait under way), ErrReaderGone,
  // or the system's error. Called from one thread only.
  core::Error Write(std::string_view bytes, const std::stop_token& stop);

  // Ends a Write's wait at once; stop must have been requested first. Safe
  // from any thread, a stop callback's included.
  void Wake();

 private:
  // What the platform waits with (an eventfd; the writing thread's handle),
  // defined in its source file.
  struct platform;
  std::unique_ptr<platform> platform_;
};

}  // namespace output
