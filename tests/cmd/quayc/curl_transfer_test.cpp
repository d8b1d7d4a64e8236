#include "cmd/quayc/curl_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/quayc/rate_limit.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quayc::RateLimit;
using quayc::Transfer;

// A clock only the test moves, read from the transfer's thread.
struct HandClock {
  std::atomic<std::int64_t> nanos{0};
  RateLimit::Clock Source() {
    return
        [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos)); };
  }
  void Advance(std::chrono::nanoseconds d) { nanos += d.count(); }
};

// Takes every answer and counts its body and the waits it is told of.
class recordingHandler final : public Transfer::Handler {
 public:
  bool OnHead(const quayc::ResponseHead&) override { return true; }
  bool OnBody(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    bytes_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }
  void OnWait() override {
    {
      std::lock_guard lock(mu_);
      ++waits_;
    }
    cv_.notify_all();
  }
  // Waits (at most a minute) until the body has waited n times; the bytes
  // taken by then.
  std::int64_t AfterWaits(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return waits_ >= n; })) << "waits: " << waits_;
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t bytes_ = 0;
  int waits_ = 0;
};

// While the clock stands still the body gets what the bucket held, and one
// chunk of debt; each move of the clock lets as much through as it brought;
// and a stop ends a transfer that waits for its share.
TEST(CurlTransfer, ABodyWaitsForItsShareOfTheRateAndAStopEndsTheWait) {
  testsupport::FaultServer server(testsupport::RandomBytes(1 << 20, 5));
  HandClock clock;
  auto limit = std::make_shared<RateLimit>(100 << 10, clock.Source());
  // libcurl reads at most a bucket's worth at a time.
  const std::int64_t chunk = limit->Capacity();
  // The factory owns the share handle its transfers use: it outlives them.
  const quayc::TransferFactory transfers =
      quayc::CurlTransfers(server.Url("/file"), {.Limit = limit});
  std::unique_ptr<Transfer> transfer = transfers();
  recordingHandler handler;
  std::stop_source stop;
  Transfer::Result result;
  std::jthread get([&] { result = transfer->Get({}, handler, stop.get_token()); });

  const std::int64_t first = handler.AfterWaits(1);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, limit->Capacity() + chunk);
  clock.Advance(50ms);  // a bucket's worth
  const std::int64_t second = handler.AfterWaits(2);
  EXPECT_GT(second, first);
  EXPECT_LE(second, first + limit->Capacity() + chunk);

  stop.request_stop();
  get.join();
  EXPECT_TRUE(result.HeadTaken);
  EXPECT_NE(result.Code, CURLE_OK);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
