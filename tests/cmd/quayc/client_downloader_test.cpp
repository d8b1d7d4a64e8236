#include "cmd/quayc/client_downloader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/core/stop_wait.h"

namespace {

using http::Range;
using quayc::Downloader;
using namespace std::chrono_literals;

TEST(GetRange, Table) {
  struct Case {
    std::int64_t length;
    std::int32_t pts;
    int processors;
    std::vector<Range> plan;
  };
  const Case cases[] = {
      {100, 3, 8, {{0, 33}, {34, 67}, {68, 99}}},
      {10, 4, 8, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
      {6, 4, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 5}}},
      {2, 3, 8, {{0, 0}, {1, 1}, {2, 1}}},
      {1000, 1, 8, {{0, 999}}},
      {0, 3, 8, {{0, -1}}},
      {-1, 3, 8, {{0, -2}}},
      // The worker count is capped by the processors; 0 or less means all of them.
      {100, 16, 2, {{0, 50}, {51, 99}}},
      {100, 0, 2, {{0, 50}, {51, 99}}},
      {100, -5, 1, {{0, 99}}},
      {1, 4, 4, {{0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "length " << c.length << " pts " << c.pts << " cpus " << c.processors);
    Downloader d("http://127.0.0.1/", "/dev/null", c.pts, 0, c.processors);
    std::vector<Range> plan = d.getRange(c.length);
    ASSERT_EQ(plan.size(), c.plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].Start, c.plan[i].Start) << "range " << i;
      EXPECT_EQ(plan[i].End, c.plan[i].End) << "range " << i;
    }
  }
}

TEST(GetRange, CoversEveryByteOnce) {
  // Up to the largest length a server can declare, where start + step
  // would overflow.
  for (std::int64_t length :
       {std::int64_t{1}, std::int64_t{7}, std::int64_t{99}, std::int64_t{1000003},
        (std::int64_t{1} << 40) + 13, INT64_MAX - 1, INT64_MAX}) {
    for (int n = 1; n <= 9; ++n) {
      Downloader d("http://127.0.0.1/", "/dev/null", n, 0, 64);
      std::vector<Range> plan = d.getRange(length);
      ASSERT_LE(plan.size(), static_cast<std::size_t>(n));
      std::int64_t next = 0;
      for (const Range& r : plan) {
        ASSERT_EQ(r.Start, next);
        next = r.End + 1;
      }
      EXPECT_EQ(next, length) << "length " << length << " n " << n;
    }
  }
}

TEST(Downloader, NothingCountedBeforeTheFirstPass) {
  Downloader d("http://127.0.0.1:1/", "/dev/null", 3, 0, 4);
  EXPECT_FALSE(d.Complete());
  EXPECT_EQ(d.Total(), 0);
  EXPECT_EQ(d.Length(), 0);
}

// A server in memory, and transfers that ask it: a pass runs as against a
// real server, without a network. Each answer is made by the test's rule
// from the request; its body is handed over in chunks, and an answer may hold
// still mid-body until the transfer is stopped.
class scriptedServer {
 public:
  struct Request {
    std::string Range;  // the Range header's value without "bytes=", or empty
    std::string IfRange;
    int Transfer = 0;  // the transfer that asked, from 1 in the order they were made
  };
  struct Answer {
    std::vector<std::string> Head;  // status line and fields, without CRLF
    std::string Body;
    // Bytes of the body handed over before the answer holds still until
    // ResumeWhen holds, or, without one, until the transfer is stopped; -1
    // hands it all over.
    std::int64_t HoldAfter = -1;
    std::function<bool()> ResumeWhen;
    // Bytes of the body handed over before its connection breaks; -1:
    // none breaks.
    std::int64_t BreakAfter = -1;
  };
  using Rule = std::function<Answer(const Request&, int number)>;

  explicit scriptedServer(Rule rule) : rule_(std::move(rule)) {}

  transfer::TransferFactory Transfers() {
    return [this] { return std::make_unique<scriptedTransfer>(*this, ++transfers_); };
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The whole file of body, or the range a request names, as a server that
  // honours ranges answers, with the given validators.
  static Answer Serve(const std::string& body, const Request& req, const std::string& etag) {
    Answer a;
    std::int64_t first = 0, last = static_cast<std::int64_t>(body.size()) - 1;
    if (!req.Range.empty()) {
      auto dash = req.Range.find('-');
      first = std::stoll(req.Range.substr(0, dash));
      if (dash + 1 < req.Range.size()) last = std::stoll(req.Range.substr(dash + 1));
      a.Head = {"HTTP/1.1 206 Partial Content",
                fmt::format("Content-Range: bytes {}-{}/{}", first, last, body.size())};
    } else {
      a.Head = {"HTTP/1.1 200 OK"};
    }
    a.Head.push_back(fmt::format("Content-Length: {}", last - first + 1));
    if (!etag.empty()) a.Head.push_back("ETag: " + etag);
    a.Body =
        body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    return a;
  }

 private:
  class scriptedTransfer final : public transfer::Transfer {
   public:
    scriptedTransfer(scriptedServer& s, int number) : s_(s), number_(number) {}
    Result Get(const Request& asked, Handler& handler, std::stop_token stop) override {
      // There is no connection to make: it is made at once, and a request
      // named once it is ready is named now.
      Request request = asked;
      if (asked.Connected) asked.Connected();
      if (asked.Ready && !asked.Ready(request)) return Result{};
      transfer::Watch* watch = asked.Stall;
      if (watch != nullptr) watch->Began(Clock::now());
      Result r = answer(request, handler, stop, watch);
      if (watch != nullptr) watch->Ended();
      return r;
    }
    std::string EffectiveUrl() const override { return "http://127.0.0.1/file.bin"; }

   private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kChunk = 16 << 10;

    // Hands the answer over; the stall watch sees every chunk arrive and is
    // asked while an answer holds still.
    Result answer(const Request& request, Handler& handler, const std::stop_token& stop,
                  transfer::Watch* watch) {
      Answer a = s_.answer({request.Range, request.IfRange, number_});
      http::ResponseHead head;
      for (const std::string& line : a.Head) head.Feed(line + "\r\n");
      head.Feed("\r\n");
      Result r;
      r.HeadSeen = true;
      if (watch != nullptr) watch->Arrived(Clock::now());
      r.HeadTaken = handler.OnHead(head);
      if (!r.HeadTaken) return r;
      std::string_view body = a.Body;
      const auto held = a.HoldAfter < 0 ? body.size() : static_cast<std::size_t>(a.HoldAfter);
      for (std::size_t at = 0; at < body.size(); at += kChunk) {
        if (at == held) {
          while (!(a.ResumeWhen && a.ResumeWhen()) && core::WaitFor(stop, 1ms)) {
            if (watch != nullptr && watch->Stalled(Clock::now())) {
              r.Stalled = true;
              r.Code = CURLE_OPERATION_TIMEDOUT;
              return r;
            }
          }
        }
        if (stop.stop_requested()) {
          r.Code = CURLE_ABORTED_BY_CALLBACK;
          r.Err = core::Error::New("stopped");
          return r;
        }
        if (a.BreakAfter >= 0 && at >= static_cast<std::size_t>(a.BreakAfter)) {
          r.Code = CURLE_RECV_ERROR;
          r.Err = core::Error::New("broken");
          return r;
        }
        const std::size_t end = at < held ? held : body.size();
        if (watch != nullptr) watch->Arrived(Clock::now());
        if (!handler.OnBody(body.substr(at, std::min(kChunk, end - at)))) {
          r.Code = CURLE_WRITE_ERROR;
          r.Err = core::Error::New("ended");
          return r;
        }
      }
      return r;
    }

    scriptedServer& s_;
    const int number_;
  };

  Answer answer(const Request& req) {
    int number = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      number = static_cast<int>(requests_.size());
    }
    return rule_(req, number);
  }

  Rule rule_;
  std::atomic<int> transfers_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

class PassTest : public ::testing::Test {
 protected:
  std::unique_ptr<Downloader> make(scriptedServer& server) {
    return std::make_unique<Downloader>("http://127.0.0.1/file.bin", (dir_ / "out").string(), 2, 0,
                                        2, server.Transfers());
  }
  std::string output() { return testsupport::ReadFile(dir_ / "out"); }

  testsupport::TempDir dir_;
  const std::string body_ = testsupport::RandomBytes(4 << 20, 9);
};

// A server that answers ranges with the whole file: the probe's body, while
// it flows, is the stream to the end, and no further range is asked for;
// once it has ended, the rest comes through one stream from the first
// missing byte, at once.
TEST_F(PassTest, RangesAnsweredWithTheWholeFileSwitchToOneStream) {
  for (const bool breaks : {false, true}) {
    SCOPED_TRACE(breaks ? "the probe's body broke first" : "the probe's body flows on");
    std::filesystem::remove(dir_ / "out");
    std::unique_ptr<Downloader> d;
    scriptedServer server([&](const scriptedServer::Request&, int number) {
      auto a = scriptedServer::Serve(body_, {}, "\"v1\"");  // Range or not
      if (number == 1) {
        if (breaks) {
          a.BreakAfter = 64 << 10;
        } else {
          // The probe waits for the ranged request, so its body cannot
          // bring the whole file first.
          a.HoldAfter = 64 << 10;
          a.ResumeWhen = [&] { return server.Requests().size() >= 2; };
        }
      } else if (number == 2 && breaks) {
        while (d->Total() < (64 << 10)) std::this_thread::sleep_for(1ms);
      }
      return a;
    });
    d = make(server);
    EXPECT_FALSE(d->Down());
    if (breaks) {
      EXPECT_FALSE(d->Complete());
      EXPECT_TRUE(d->Switched());
      EXPECT_EQ(d->CurrentPhase(), Downloader::Phase::kStreaming);
      EXPECT_FALSE(d->Down());
      ASSERT_GE(server.Requests().size(), 3u);
      EXPECT_EQ(server.Requests().back().Range, "65536-4194303") << "from the first missing byte";
    } else {
      EXPECT_EQ(server.Requests().size(), 2u) << "the probe and the one refused range";
    }
    EXPECT_TRUE(d->Complete());
    EXPECT_EQ(d->CurrentPhase(), Downloader::Phase::kDone);
    d->End();
    EXPECT_TRUE(output() == body_);
  }
}

// Every answer after the probe's is of another version (other validators,
// the same length). While the probe's body of its version flows, they add
// nothing and stop nothing: the file is that version whole. Once it broke,
// a few such answers in a row show the file changed, and it is started
// over: the end is the new version whole.
TEST_F(PassTest, AChangedVersionMidPassStartsTheFileOver) {
  const std::string v2 = testsupport::RandomBytes(4 << 20, 10);
  for (const bool breaks : {false, true}) {
    SCOPED_TRACE(breaks ? "the probe's body broke" : "the probe's body flows on");
    std::filesystem::remove(dir_ / "out");
    scriptedServer server([&](const scriptedServer::Request& req, int number) {
      // The probe sees version 1; from then on the server has version 2.
      if (number == 1) {
        auto a = scriptedServer::Serve(body_, req, "\"v1\"");
        if (breaks) {
          a.BreakAfter = 64 << 10;
        } else {
          a.HoldAfter = 64 << 10;  // until the ranged request has seen the change
          a.ResumeWhen = [&] { return server.Requests().size() >= 2; };
        }
        return a;
      }
      return scriptedServer::Serve(v2, req, "\"v2\"");
    });
    auto d = make(server);
    bool changed = false;
    for (int pass = 0; pass < 8 && !d->Complete(); ++pass) {
      EXPECT_FALSE(d->Down());
      changed = changed || d->Changed();
    }
    EXPECT_TRUE(d->Complete());
    EXPECT_EQ(changed, breaks);
    d->End();
    EXPECT_TRUE(output() == (breaks ? v2 : body_)) << "one whole version";
    // Every ranged request named the version it asked about.
    for (const auto& req : server.Requests()) {
      if (!req.Range.empty()) {
        EXPECT_TRUE(req.IfRange == "\"v1\"" || req.IfRange == "\"v2\"") << req.IfRange;
      }
    }
  }
}

TEST_F(PassTest, ABusyAnswerIsWaitedOutAndTheProbeBringsTheRest) {
  // The worker whose connection asks for a range first is answered 503;
  // every other request is served.
  std::atomic<int> busy{0};
  scriptedServer server([&](const scriptedServer::Request& req, int) {
    if (req.Range.empty()) {
      // The probe's body goes on once the other worker has asked, and
      // usually finds its segment given back; when it comes first, the
      // probe's thread asks for that segment itself.
      auto a = scriptedServer::Serve(body_, req, "");
      a.HoldAfter = 64 << 10;
      a.ResumeWhen = [&] { return server.Requests().size() >= 2; };
      return a;
    }
    int none = 0;
    busy.compare_exchange_strong(none, req.Transfer);
    if (busy != req.Transfer) return scriptedServer::Serve(body_, req, "");
    scriptedServer::Answer a;
    a.Head = {"HTTP/1.1 503 Service Unavailable", "Retry-After: 30", "Content-Length: 0"};
    return a;
  });
  auto d = make(server);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->Down());
  // The worker told to wait 30 s is not waited for: the probe's thread
  // brought every byte, and the pass ended with the last one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(d->Complete());
  EXPECT_EQ(d->RetryAfter(), std::chrono::seconds(30));
  int asked = 0;
  for (const auto& req : server.Requests()) asked += req.Transfer == busy ? 1 : 0;
  EXPECT_EQ(asked, 1) << "the busy worker asked once";
  d->End();
  EXPECT_TRUE(output() == body_);
}

TEST_F(PassTest, AStopMidLeaseEndsThePassAndKeepsWhatArrived) {
  scriptedServer server([&](const scriptedServer::Request& req, int) {
    auto a = scriptedServer::Serve(body_, req, "\"v1\"");
    a.HoldAfter = 512 << 10;  // every answer holds still half-way
    return a;
  });
  auto d = make(server);
  std::jthread stopper([&](std::stop_token stop) {
    while (d->Total() < (1 << 20) && core::WaitFor(stop, 10ms)) {
    }
    d->Stop();
  });
  EXPECT_FALSE(d->Down());
  EXPECT_FALSE(d->Complete());
  EXPECT_EQ(d->Total(), 1 << 20) << "both held answers brought their first half";
  EXPECT_FALSE(d->Down()) << "a stopped run runs no further pass";
  d->End();
  const std::string got = output();
  ASSERT_GE(got.size(), body_.size() / 2 + (512 << 10));
  EXPECT_EQ(got.substr(0, 512 << 10), body_.substr(0, 512 << 10));
  EXPECT_EQ(got.substr(body_.size() / 2, 512 << 10), body_.substr(body_.size() / 2, 512 << 10));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out.rapt")) << "the state is kept for a rerun";
}

TEST_F(PassTest, ConnectionsOpenedForTheProbeCloseUnusedWhenItBringsTheFileAlone) {
  const std::string small = body_.substr(0, 512 << 10);
  scriptedServer server([&](const scriptedServer::Request& req, int) {
    return scriptedServer::Serve(small, req, "");
  });
  auto d = make(server);
  EXPECT_FALSE(d->Down());
  EXPECT_TRUE(d->Complete());
  d->End();
  EXPECT_TRUE(output() == small);
  EXPECT_EQ(server.Requests().size(), 1u) << "the probe alone";
}

TEST_F(PassTest, AStalledAnswerIsWrittenAndItsRestFetchedByAnother) {
  // The ranged answer holds still after 64 KiB, which its writer gathers
  // without writing; the probe's connection brings the rest of the file.
  constexpr std::int64_t kHeld = 64 << 10;
  scriptedServer server([&](const scriptedServer::Request& req, int number) {
    auto a = scriptedServer::Serve(body_, req, "\"v1\"");
    if (number == 2) a.HoldAfter = kHeld;
    return a;
  });
  auto d = make(server);
  EXPECT_FALSE(d->Down());
  EXPECT_TRUE(d->Complete());
  d->End();
  EXPECT_TRUE(output() == body_);
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  // The bytes it held were written, not fetched again: a later request
  // starts right after them, and none asks for them.
  const std::int64_t held = std::stoll(requests[1].Range);
  bool after = false;
  for (std::size_t i = 2; i < requests.size(); ++i) {
    const std::int64_t from = std::stoll(requests[i].Range);
    EXPECT_FALSE(from >= held && from < held + kHeld) << requests[i].Range;
    after = after || from == held + kHeld;
  }
  EXPECT_TRUE(after) << "the rest was asked for from the first byte not in hand";
}

}  // namespace
