// RunStats: what a run's requests came to, for its summary: requests sent,
// connections opened, the HTTP version spoken and the time to the first
// byte of the file. Fed by the transfers from their
// threads, read once the run is over. Thread-safe: relaxed atomics, since
// each figure stands alone and the reader reads after the workers are
// joined (or accepts a figure a moment old).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace report {

class RunStats {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The run starts now, by clock.
  explicit RunStats(Clock clock = std::chrono::steady_clock::now);

  // One request sent; each of a redirect chain counts.
  void Sent();
  // Connections opened, whether a request went out on them or not.
  void Connected(long n);
  // The HTTP version an answer came in.
  enum class Http { kUnknown, k1_0, k1_1, k2, k3 };
  void Answered(Http version);
  // A byte of the file arrived; the first one's time is kept.
  void FirstByte();
  // A request failed because no trusted root vouches for the server's
  // certificate (or it names another host).
  void CertificateRefused();

  struct Figures {
    std::int64_t Requests = 0;
    std::int64_t Connections = 0;
    // "1.0", "1.1", "2", "3"; empty before any answer.
    std::string_view HttpVersion;
    // Seconds from the start of the run to the first byte of the file.
    std::optional<double> FirstByteSeconds;
    // Requests refused for the server's certificate.
    std::int64_t CertificatesRefused = 0;
  };
  Figures Read() const;

 private:
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::int64_t> requests_{0};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::int64_t> certificatesRefused_{0};
  std::atomic<Http> httpVersion_{Http::kUnknown};
  // Nanoseconds from start_ to the first byte, plus one; 0 while none came.
  std::atomic<std::int64_t> firstByte_{0};
};

}  // namespace report
