#include "cmd/quayc/output/stream_window.h"

#include <algorithm>
#include <cstring>

namespace output {

const core::Error ErrReaderGone = core::Error::New("the reader went away");
const core::Error ErrWriteStopped = core::Error::New("the write was stopped");

namespace {
// The most the window's thread takes from the window before it tells the
// writers there is room: what the writer hands the file at once.
constexpr auto kMaxWrite = static_cast<std::int64_t>(InOrderWriter::kMaxWrite);
}  // namespace

StreamWindow::StreamWindow(core::File& file, std::int64_t size, Front& front, Broken broken)
    : size_(size),
      front_(front),
      broken_(std::move(broken)),
      ring_(new char[static_cast<std::size_t>(size)]),
      writer_(file) {
  follower_ = front_.Follow(0);
  thread_ = std::jthread([this](std::stop_token stop) { drain(std::move(stop)); });
}

StreamWindow::~StreamWindow() = default;

core::Error StreamWindow::Put(std::string_view bytes, std::int64_t at, bool land,
                              std::stop_token stop) {
  // Bytes below the front were put before (a later pass fetching them
  // again): the window holds them, or the file has them already.
  if (const std::int64_t front = front_.At(); at < front) {
    const auto skip = static_cast<std::size_t>(
        std::min<std::int64_t>(front - at, static_cast<std::int64_t>(bytes.size())));
    bytes.remove_prefix(skip);
    at += static_cast<std::int64_t>(skip);
  }
  while (!bytes.empty()) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), size_);
    // The slots these bytes take held the bytes one window below them: every
    // follower must be done with those first.
    if (!front_.AwaitBehind(at + n - size_, stop)) return ErrWriteStopped;
    std::int64_t done = 0;
    while (done < n) {
      const std::int64_t slot = (at + done) % size_;
      const std::int64_t part = std::min(n - done, size_ - slot);
      std::memcpy(ring_.get() + slot, bytes.data() + done, static_cast<std::size_t>(part));
      done += part;
    }
    // Landing publishes the copy: followers read it after taking the front's
    // lock.
    if (land) front_.Land(at, at + n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

std::string_view StreamWindow::View(std::int64_t at, std::int64_t n) const {
  const std::int64_t slot = at % size_;
  n = std::min(n, size_ - slot);
  return {ring_.get() + slot, static_cast<std::size_t>(n)};
}

core::Error StreamWindow::Failure() const {
  std::lock_guard lock(failMu_);
  return failure_;
}

void StreamWindow::fail(core::Error err) {
  {
    std::lock_guard lock(failMu_);
    failure_ = err;
  }
  // The run hears it first; then writers waiting for room, who would wait
  // for good, wake.
  if (broken_) broken_(err, Sent());
  front_.Close();
}

void StreamWindow::drain(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { writer_.Wake(); });
  front_.Run(follower_, 0, kMaxWrite, stop, [&](std::int64_t at, std::int64_t n) -> std::int64_t {
    const std::string_view bytes = View(at, n);
    if (core::Error err = writer_.Write(bytes, stop)) {
      if (err != ErrWriteStopped) fail(err);
      return 0;
    }
    sent_.store(at + static_cast<std::int64_t>(bytes.size()), std::memory_order_relaxed);
    return static_cast<std::int64_t>(bytes.size());
  });
}

}  // namespace output
