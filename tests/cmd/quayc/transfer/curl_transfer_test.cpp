#include "cmd/quayc/transfer/curl_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/quayc/report/run_stats.h"
#include "cmd/quayc/transfer/rate_limit.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using transfer::RateLimit;
using transfer::Transfer;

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
  bool OnHead(const http::ResponseHead&) override { return true; }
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
  const transfer::TransferFactory transfers =
      transfer::CurlTransfers(server.Url("/file"), {.Limit = limit});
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

// Takes at most limit bytes of a body, then ends the transfer.
class cuttingHandler final : public Transfer::Handler {
 public:
  explicit cuttingHandler(std::int64_t limit) : limit_(limit) {}
  bool OnHead(const http::ResponseHead&) override { return true; }
  bool OnBody(std::string_view bytes) override {
    taken_ += static_cast<std::int64_t>(bytes.size());
    return taken_ <= limit_;
  }
  std::int64_t Taken() const { return taken_; }

 private:
  const std::int64_t limit_;
  std::int64_t taken_ = 0;
};

// An answer ended before its end closes its connection, over HTTP/2 as over
// HTTP/1.1: of a reset stream alone the server would go on sending as much
// as the stream's window lets it, all of it dropped. An answer read to its
// end leaves the connection to the next request.
TEST(CurlTransfer, AnAnswerEndedEarlyClosesItsConnection) {
  const std::string body = testsupport::RandomBytes(8 << 20, 6);
  struct Case {
    const char* name;
    bool https;
    std::int64_t firstTakes;  // of the first answer's body
    std::int64_t connections;
  };
  const Case cases[] = {
      {"HTTP/1.1, ended early", false, 64 << 10, 2},
      {"HTTP/2, ended early", true, 64 << 10, 2},
      {"HTTP/2, read to its end", true, 8 << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::NginxServer nginx({{"file", body}}, {.Https = c.https});
    if (c.https) ::setenv("SSL_CERT_FILE", nginx.CaFile().c_str(), 1);
    auto stats = std::make_shared<report::RunStats>();
    const transfer::TransferFactory transfers =
        transfer::CurlTransfers(nginx.Url("/file"), {.Stats = stats});
    std::unique_ptr<Transfer> transfer = transfers();
    cuttingHandler first(c.firstTakes);
    const Transfer::Result cut = transfer->Get({}, first, std::stop_token());
    EXPECT_EQ(cut.Code == CURLE_OK, c.firstTakes >= static_cast<std::int64_t>(body.size()));
    cuttingHandler second(INT64_MAX);
    const Transfer::Result whole = transfer->Get({}, second, std::stop_token());
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(whole.Code, CURLE_OK) << whole.Err.Message();
    EXPECT_EQ(second.Taken(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(stats->Read().HttpVersion, c.https ? "2" : "1.1");
    EXPECT_EQ(stats->Read().Connections, c.connections);
  }
}

}  // namespace
