#include "tests/support/fault_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/curl_fetch.h"
#include "tests/support/temp_dir.h"
#include "util/core/file.h"

namespace testsupport {
namespace {

using namespace std::string_literals;

struct rawAnswer {
  std::string bytes;
  int endErrno = 0;  // 0 for an orderly close (FIN), else recv's errno
};

// Sends request on a fresh connection and reads until the server closes it.
rawAnswer exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  core::File sock(fd, "client");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(sock.Write(request).err);
  rawAnswer answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      answer.endErrno = n < 0 ? errno : 0;
      return answer;
    }
  }
}

std::string page(int status, const std::string& reason) {
  std::string title = std::to_string(status) + " " + reason;
  return "<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1></body></html>\n";
}

// extra: header lines (each ending in CRLF) between Content-Length and
// Connection.
std::string pageHead(int status, const std::string& reason, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page(status, reason).size()) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

constexpr const char* kOctets = "Content-Type: application/octet-stream\r\n";
constexpr const char* kRanges = "Accept-Ranges: bytes\r\n";

// Every answer byte for byte: status line, headers in order, body, and how
// the connection ends. The body is "0123456789"; each request asks the
// server to close after answering, so the answer ends with the connection.
TEST(FaultServer, AnswersByteForByte) {
  struct Case {
    const char* name;
    FaultOptions options;
    std::string request;  // method, target and optional Range line
    std::string expected;
    int endErrno = 0;
  };
  auto get = [](const std::string& target, const std::string& range = "",
                const std::string& ifRange = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (range.empty() ? "" : "Range: " + range + "\r\n") +
           (ifRange.empty() ? "" : "If-Range: " + ifRange + "\r\n");
  };
  const std::string close = "Connection: close\r\n\r\n";
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  const FaultOptions validators{.ETag = "\"v1\"", .LastModified = date};
  const std::string validatorLines = "ETag: \"v1\"\r\nLast-Modified: " + date + "\r\n";
  const std::string partial25 = "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
                                "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" +
                                validatorLines + close + "2345";
  const std::string whole = "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\n" +
                            validatorLines + close + "0123456789";
  const std::vector<Case> cases = {
      {"closed range",
       {},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" + close + "2345"},
      {"open range",
       {},
       get("/file", "bytes=7-"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 3\r\nContent-Range: bytes 7-9/10\r\n" + close + "789"},
      {"range past the end is clipped",
       {},
       get("/file", "bytes=8-100"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 2\r\nContent-Range: bytes 8-9/10\r\n" + close + "89"},
      {"suffix range",
       {},
       get("/file", "bytes=-3"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 3\r\nContent-Range: bytes 7-9/10\r\n" + close + "789"},
      {"no range",
       {},
       get("/file"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\n" + close +
           "0123456789"},
      {"unsatisfiable range",
       {},
       get("/file", "bytes=10-"),
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page(416, "Range Not Satisfiable").size()) +
           "\r\nContent-Range: bytes */10\r\n" + close + page(416, "Range Not Satisfiable")},
      {"HEAD",
       {},
       "HEAD /file HTTP/1.1\r\nRange: bytes=2-5\r\n",
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" + close},
      {"range ignored",
       {.IgnoreRange = true},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + "Content-Length: 10\r\n" + close + "0123456789"},
      {"drop after 3 body bytes",
       {.DropAfterBytes = 3},
       get("/file", "bytes=2-8"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 7\r\nContent-Range: bytes 2-8/10\r\n" + close + "234"},
      {"drop with a reset",
       {.DropAfterBytes = 3, .DropWithReset = true},
       get("/file", "bytes=2-8"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 7\r\nContent-Range: bytes 2-8/10\r\n" + close + "234",
       ECONNRESET},
      {"drop spares answers past the limit",
       {.DropAfterBytes = 3, .DropLimit = 0},
       get("/file", "bytes=2-8"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 7\r\nContent-Range: bytes 2-8/10\r\n" + close + "2345678"},
      {"chunked ignores range",
       {.Framing = BodyFraming::kChunked},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + "Transfer-Encoding: chunked\r\n" + close +
           "a\r\n0123456789\r\n0\r\n\r\n"},
      {"body until close",
       {.Framing = BodyFraming::kUntilClose},
       get("/file"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + close + "0123456789"},
      {"declared overrun",
       {.OverrunBytes = 3},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 7\r\nContent-Range: bytes 2-5/10\r\n" + close + "2345678"},
      {"overrun past the body's end",
       {.OverrunBytes = 3},
       get("/file", "bytes=8-9"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 5\r\nContent-Range: bytes 8-9/10\r\n" + close + "89\0\0\0"s},
      {"undeclared overrun",
       {.OverrunBytes = 3, .OverrunDeclared = false},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" + close + "2345678"},
      {"changed total",
       {.DeclaredTotal = 20},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/20\r\n" + close + "2345"},
      {"probe status",
       {.ProbeStatus = 404},
       get("/file"),
       pageHead(404, "Not Found") + page(404, "Not Found")},
      {"probe status spares ranged requests",
       {.ProbeStatus = 404},
       get("/file", "bytes=9-9"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 1\r\nContent-Range: bytes 9-9/10\r\n" + close + "9"},
      {"status for every request",
       {.Status = 500},
       get("/file", "bytes=2-5"),
       pageHead(500, "Internal Server Error") + page(500, "Internal Server Error")},
      {"unknown target", {}, get("/other"), pageHead(404, "Not Found") + page(404, "Not Found")},
      {"body at every target",
       {.BodyPath = ""},
       get("/files/a%20b.zip", "bytes=0-0"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 1\r\nContent-Range: bytes 0-0/10\r\n" + close + "0"},
      {"redirect chain step",
       {},
       get("/redirect/2"),
       "HTTP/1.1 302 Found\r\nLocation: /redirect/1\r\nContent-Length: 0\r\n" + close},
      {"redirect chain end",
       {.RedirectStatus = 307},
       get("/redirect/1"),
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /file\r\nContent-Length: 0\r\n" + close},
      {"absolute redirect",
       {.AbsoluteRedirects = true},
       get("/redirect/2"),
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/redirect/1\r\n"
       "Content-Length: 0\r\n" +
           close},
      {"redirect to another scheme",
       {.LastRedirectLocation = "file:///etc/passwd"},
       get("/redirect/1"),
       "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n" + close},
      {"disposition and extra headers",
       {.ContentDisposition = "attachment; filename=\"../../x.txt\"",
        .ExtraHeaders = {"X-One: 1", "X-Two: 2"}},
       get("/file", "bytes=0-1"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 2\r\nContent-Range: bytes 0-1/10\r\n"
           "Content-Disposition: attachment; filename=\"../../x.txt\"\r\n"
           "Connection: close\r\nX-One: 1\r\nX-Two: 2\r\n\r\n01"},
      {"reason with an escape",
       {.Reason = "OK\x1b[31m"},
       get("/file", "bytes=0-1"),
       "HTTP/1.1 206 OK\x1b[31m\r\n"s + kOctets + kRanges +
           "Content-Length: 2\r\nContent-Range: bytes 0-1/10\r\n" + close + "01"},
      {"Retry-After on every Nth 503",
       {.Every503 = 1, .RetryAfter = "1"},
       get("/file", "bytes=2-5"),
       pageHead(503, "Service Unavailable", "Retry-After: 1\r\n") +
           page(503, "Service Unavailable")},
      {"Retry-After as a date on the status",
       {.Status = 503, .RetryAfter = date},
       get("/file"),
       pageHead(503, "Service Unavailable", "Retry-After: " + date + "\r\n") +
           page(503, "Service Unavailable")},
      {"Retry-After on the probe status",
       {.ProbeStatus = 503, .RetryAfter = "2"},
       get("/file"),
       pageHead(503, "Service Unavailable", "Retry-After: 2\r\n") +
           page(503, "Service Unavailable")},
      {"Retry-After never on another status",
       {.Status = 500, .RetryAfter = "1"},
       get("/file"),
       pageHead(500, "Internal Server Error") + page(500, "Internal Server Error")},
      {"validators on a 206", validators, get("/file", "bytes=2-5"), partial25},
      {"validators on a 200", validators, get("/file"), whole},
      {"If-Range with the ETag", validators, get("/file", "bytes=2-5", "\"v1\""), partial25},
      {"If-Range with another ETag", validators, get("/file", "bytes=2-5", "\"v0\""), whole},
      {"If-Range with a weak ETag never matches",
       {.ETag = "W/\"v1\""},
       get("/file", "bytes=2-5", "W/\"v1\""),
       "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\nETag: W/\"v1\"\r\n" +
           close + "0123456789"},
      {"If-Range with the date", validators, get("/file", "bytes=2-5", date), partial25},
      {"If-Range with another date", validators,
       get("/file", "bytes=2-5", "Tue, 15 Dec 2026 10:00:01 GMT"), whole},
      {"If-Range with a date and no Last-Modified",
       {.ETag = "\"v1\""},
       get("/file", "bytes=2-5", date),
       "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\nETag: \"v1\"\r\n" +
           close + "0123456789"},
      {"If-Range failing an unsatisfiable range", validators, get("/file", "bytes=10-", "\"v0\""),
       whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server("0123456789", c.options);
    std::string expected = c.expected;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(server.Port()));
    }
    rawAnswer answer = exchange(server.Port(), c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.bytes, expected);
    EXPECT_EQ(answer.endErrno, c.endErrno);
  }
}

TEST(FaultServer, ExtraHeadersCodeTheBodyWithAValidGzipMember) {
  // More than one stored block (65535 bytes each).
  const std::string data = RandomBytes(150'000, 3);
  const std::string zipped = GzipMember(data);
  EXPECT_EQ(zipped.size(), data.size() + 10 + 3 * 5 + 8);
  FaultServer server(
      zipped, {.Framing = BodyFraming::kUntilClose, .ExtraHeaders = {"Transfer-Encoding: gzip"}});
  // libcurl left at its defaults inflates a gzip transfer coding: the
  // member is valid gzip.
  CurlEasy curl;
  FetchResult r = curl.Fetch(server.Url("/file"));
  ASSERT_EQ(r.Code, CURLE_OK);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "gzip");
  EXPECT_EQ(r.Body, data);
  EXPECT_EQ(GzipMember(""), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x01\0\0\xff\xff"
                                        "\0\0\0\0\0\0\0\0",
                                        23));
}

TEST(FaultServer, KeepsConnectionsAliveAndRecordsRequests) {
  FaultServer server(RandomBytes(100, 1));
  CurlEasy curl;
  EXPECT_EQ(curl.Fetch(server.Url("/file"), {.Range = "0-49"}).Body, server.Body()->substr(0, 50));
  EXPECT_EQ(curl.Fetch(server.Url("/file"), {.Range = "50-"}).Body, server.Body()->substr(50));
  EXPECT_EQ(curl.Fetch(server.Url("/file")).Body, *server.Body());
  EXPECT_EQ(server.ConnectionCount(), 1);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Range, "bytes=0-49");
  EXPECT_EQ(requests[1].Range, "bytes=50-");
  EXPECT_EQ(requests[2].Range, std::nullopt);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Connection, 1);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Target, "/file");
    ASSERT_FALSE(r.Headers.empty());
    EXPECT_EQ(r.Headers[0],
              (std::pair<std::string, std::string>("Host", server.Url("").substr(7))));
  }
  EXPECT_EQ(requests[0].Status, 206);
  EXPECT_EQ(requests[2].Status, 200);

  server.ClearRecords();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(FaultServer, EveryNthRequestIs503) {
  FaultServer server("body", {.Every503 = 3});
  CurlEasy curl;
  std::vector<long> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(curl.Fetch(server.Url("/file")).Status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 503, 200, 200, 503}));
}

// N redirects from /redirect/N, so a client that allows nine (ten requests)
// reaches the body from /redirect/9 and fails on /redirect/10. The Range
// header travels along the chain.
TEST(FaultServer, RedirectChainHasNRedirects) {
  for (bool absolute : {false, true}) {
    FaultServer server(RandomBytes(64, 2), {.AbsoluteRedirects = absolute});
    for (long n : {1L, 9L, 10L}) {
      SCOPED_TRACE(testing::Message() << "absolute " << absolute << ", N " << n);
      server.ClearRecords();
      CurlEasy curl;
      FetchResult r = curl.Fetch(server.Url("/redirect/" + std::to_string(n)), {.Range = "4-7"});
      EXPECT_EQ(r.Code, CURLE_OK);
      EXPECT_EQ(r.Redirects, n);
      EXPECT_EQ(r.EffectiveUrl, server.Url("/file"));
      EXPECT_EQ(r.Body, server.Body()->substr(4, 4));
      auto requests = server.Requests();
      ASSERT_EQ(requests.size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(requests.back().Range, "bytes=4-7");
    }
  }
}

// A fault is switched off between rounds, and random drop points repeat
// for the same seed, so a soak that fails can be replayed.
TEST(FaultServer, DropsFollowTheirOptions) {
  const std::string body = RandomBytes(1 << 20, 3);
  auto dropSizes = [&](FaultServer& server) {
    CurlEasy curl;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5; ++i) {
      FetchResult r = curl.Fetch(server.Url("/file"), {.Range = "1000-"});
      EXPECT_EQ(r.Code, CURLE_PARTIAL_FILE);
      EXPECT_EQ(r.Body, body.substr(1000, r.Body.size()));
      sizes.push_back(r.Body.size());
    }
    return sizes;
  };
  FaultServer a(body, {.DropProbability = 1, .Seed = 7});
  FaultServer b(body, {.DropProbability = 1, .Seed = 7});
  std::vector<std::size_t> sizes = dropSizes(a);
  EXPECT_EQ(dropSizes(b), sizes);
  for (std::size_t s : sizes) EXPECT_LT(s, body.size() - 1000);

  a.SetOptions({});
  FetchResult whole = CurlEasy().Fetch(a.Url("/file"), {.Range = "1000-"});
  EXPECT_EQ(whole.Code, CURLE_OK);
  EXPECT_EQ(whole.Body, body.substr(1000));
}

TEST(FaultServer, ServesALargeRangeIntact) {
  const std::string body = RandomBytes(32 << 20, 4);
  FaultServer server(body);
  FetchResult r = CurlEasy().Fetch(server.Url("/file"), {.Range = "1000-33553431"});
  EXPECT_EQ(r.Code, CURLE_OK);
  EXPECT_EQ(r.Status, 206);
  EXPECT_TRUE(r.Body == body.substr(1000, 33553431 - 1000 + 1));
}

// The destructor must end an answer in progress (here a slow one) instead
// of waiting for it; a hang shows as the test's time-out.
TEST(FaultServer, DestructorEndsAnswersInProgress) {
  auto server =
      std::make_unique<FaultServer>(RandomBytes(1 << 20, 5), FaultOptions{.RateLimit = 1000});
  const std::string url = server->Url("/file");
  FetchResult result;
  std::thread client([&] { result = CurlEasy().Fetch(url); });
  while (server->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.reset();
  client.join();
  EXPECT_EQ(result.Code, CURLE_PARTIAL_FILE);
  EXPECT_LT(result.Body.size(), std::size_t{1} << 20);
}

// Arrival times order a connection's requests and show the pause between
// them; body bytes are counted per request (a dropped answer up to its drop
// point, a HEAD or an error page not at all) and in total.
TEST(FaultServer, RecordsArrivalBodyBytesAndIfRange) {
  FaultServer server(RandomBytes(100, 6), {.Every503 = 4});
  CurlEasy curl;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(
      curl.Fetch(server.Url("/file"), {.Range = "0-49", .Headers = {"If-Range: \"x\""}}).Status,
      200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(curl.Fetch(server.Url("/file"), {.Range = "10-39"}).Status, 206);
  EXPECT_EQ(curl.Fetch(server.Url("/file"), {.Head = true}).Status, 200);
  EXPECT_EQ(curl.Fetch(server.Url("/file")).Status, 503);
  server.SetOptions({.DropAfterBytes = 7});
  EXPECT_EQ(curl.Fetch(server.Url("/file")).Code, CURLE_PARTIAL_FILE);
  const auto after = std::chrono::steady_clock::now();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::int64_t> sent;
  for (const auto& r : requests) sent.push_back(r.BodyBytesSent);
  EXPECT_EQ(sent, (std::vector<std::int64_t>{100, 30, 0, 0, 7}));
  EXPECT_EQ(server.BodyBytesSent(), 137);
  EXPECT_EQ(requests[0].IfRange, "\"x\"");
  EXPECT_EQ(requests[1].IfRange, std::nullopt);
  EXPECT_GE(requests[0].Arrival, before);
  EXPECT_GE(requests[1].Arrival - requests[0].Arrival, std::chrono::milliseconds(50));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].Arrival, requests[i - 1].Arrival);
  }
  EXPECT_LE(requests.back().Arrival, after);

  server.ClearRecords();
  EXPECT_EQ(server.BodyBytesSent(), 0);
}

// Odd-numbered connections get one rate and even-numbered ones another, and
// a rate of 0 falls back to RateLimit. The fast connection fetches the whole
// body while the slow one, which started first, is still far from done and
// has sent no more than its rate allows.
TEST(FaultServer, OddConnectionsAreSlowEvenOnesFast) {
  constexpr std::int64_t kSlow = 64 * 1024;
  constexpr std::size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    FaultOptions options;
  };
  const std::vector<Case> cases = {
      {"both rates of their own",
       {.RateLimit = 1000, .SlowConnectionRate = kSlow, .FastConnectionRate = 1LL << 30}},
      {"slow from RateLimit, fast unlimited",
       {.RateLimit = kSlow, .FastConnectionRate = 1LL << 30}},
      {"slow of its own, fast unlimited", {.SlowConnectionRate = kSlow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<FaultServer>(RandomBytes(kSize, 7), c.options);
    const std::string url = server->Url("/file");
    FetchResult slow;
    std::thread slowClient([&] { slow = CurlEasy().Fetch(url); });
    while (server->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    FetchResult fast = CurlEasy().Fetch(url);
    EXPECT_EQ(fast.Code, CURLE_OK);
    EXPECT_TRUE(fast.Body == *server->Body());
    auto requests = server->Requests();
    const auto elapsed = std::chrono::steady_clock::now() - requests[0].Arrival;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Connection, 1);
    EXPECT_EQ(requests[1].Connection, 2);
    EXPECT_EQ(requests[1].BodyBytesSent, static_cast<std::int64_t>(kSize));
    EXPECT_LT(requests[0].BodyBytesSent, static_cast<std::int64_t>(kSize) / 2);
    // Paced in slices of a twentieth of its rate, sent no sooner than due.
    EXPECT_LE(requests[0].BodyBytesSent,
              static_cast<std::int64_t>(kSlow * std::chrono::duration<double>(elapsed).count()) +
                  kSlow / 20);

    server.reset();
    slowClient.join();
    EXPECT_EQ(slow.Code, CURLE_PARTIAL_FILE);
  }
}

// A client that resumes with If-Range across answers cut after 64 KiB: once
// 100 KiB have been served the file is replaced, the next ranged request
// names the old ETag and gets the whole new version (200), and the passes
// after it complete the new version alone. ReplaceBody swaps at once.
TEST(FaultServer, IfRangeFollowsAReplacedFile) {
  constexpr std::size_t kSize = 256 * 1024;
  const std::string oldBody = RandomBytes(kSize, 8);
  const std::string newBody = Inverted(oldBody);
  FaultServer server(oldBody, {.DropAfterBytes = 64 * 1024,
                               .ETag = "\"a\"",
                               .LastModified = "Mon, 14 Dec 2026 08:00:00 GMT",
                               .ReplaceAfterBytes = 100 * 1024,
                               .ReplacementBody = newBody,
                               .ReplacementETag = "\"b\"",
                               .ReplacementLastModified = "Tue, 15 Dec 2026 08:00:00 GMT"});
  CurlEasy curl;
  std::string have;
  std::string etag;
  std::vector<long> statuses;
  std::vector<std::string> etags;
  while (have.size() < kSize && statuses.size() < 20) {
    FetchOptions options;
    if (!etag.empty()) {
      options.Range = std::to_string(have.size()) + "-";
      options.Headers = {"If-Range: " + etag};
    }
    FetchResult r = curl.Fetch(server.Url("/file"), options);
    statuses.push_back(r.Status);
    etags.push_back(r.Header("ETag").value_or(""));
    if (r.Status == 200) have.clear();
    have += r.Body;
    etag = etags.back();
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 206, 200, 206, 206, 206}));
  EXPECT_EQ(etags,
            (std::vector<std::string>{"\"a\"", "\"a\"", "\"b\"", "\"b\"", "\"b\"", "\"b\""}));
  EXPECT_TRUE(have == newBody);
  EXPECT_EQ(*server.Body(), newBody);
  FaultOptions now = server.Options();
  EXPECT_EQ(now.ETag, "\"b\"");
  EXPECT_EQ(now.LastModified, "Tue, 15 Dec 2026 08:00:00 GMT");
  EXPECT_EQ(now.ReplaceAfterBytes, -1);

  server.ReplaceBody(oldBody, "\"c\"", "");
  FetchResult r =
      curl.Fetch(server.Url("/file"), {.Range = "1000-", .Headers = {"If-Range: \"b\""}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("ETag"), "\"c\"");
  EXPECT_EQ(r.Header("Last-Modified"), std::nullopt);
  EXPECT_EQ(r.Body, oldBody.substr(0, 64 * 1024));
}

}  // namespace
}  // namespace testsupport
