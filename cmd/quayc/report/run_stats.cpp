/*
 * Gathers a run's figures in atomics that are updated and read one by one with relaxed order, so
 * Read during a run may mix moments.
 */
#include "cmd/quayc/report/run_stats.h"

#include <utility>

namespace report {

// start_ is read through the clock_ member, so clock_ has to be declared before it.
RunStats::RunStats(Clock clock) : clock_(std::move(clock)), start_(clock_()) {}

void RunStats::Sent() { requests_.fetch_add(1, std::memory_order_relaxed); }

void RunStats::Connected(long n) {
  if (n > 0) connections_.fetch_add(n, std::memory_order_relaxed);
}

void RunStats::Answered(Http version) {
  // The last known version wins; an unknown one does not erase it.
  if (version != Http::kUnknown) httpVersion_.store(version, std::memory_order_relaxed);
}

void RunStats::FirstByte() {
  // Every chunk of every transfer asks; only the first reads the clock.
  if (firstByte_.load(std::memory_order_relaxed) != 0) return;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start_);
  std::int64_t none = 0;
  // Zero means no byte yet, so the time is stored plus 1: 0 ns becomes 1. Threads that race past
  // the check above may each read the clock, but only the one that still finds 0 stores.
  firstByte_.compare_exchange_strong(none, since.count() + 1, std::memory_order_relaxed);
}

void RunStats::CertificateRefused() {
  certificatesRefused_.fetch_add(1, std::memory_order_relaxed);
}

RunStats::Figures RunStats::Read() const {
  Figures f;
  f.CertificatesRefused = certificatesRefused_.load(std::memory_order_relaxed);
  f.Requests = requests_.load(std::memory_order_relaxed);
  f.Connections = connections_.load(std::memory_order_relaxed);
  switch (httpVersion_.load(std::memory_order_relaxed)) {
    case Http::k1_0: f.HttpVersion = "1.0"; break;
    case Http::k1_1: f.HttpVersion = "1.1"; break;
    case Http::k2: f.HttpVersion = "2"; break;
    case Http::k3: f.HttpVersion = "3"; break;
    case Http::kUnknown: break;
  }
  // Takes the added 1 off again: a stored 1500000001 gives 1.5 seconds.
  if (const std::int64_t first = firstByte_.load(std::memory_order_relaxed); first > 0) {
    f.FirstByteSeconds = static_cast<double>(first - 1) / 1e9;
  }
  return f;
}

}  // namespace report
