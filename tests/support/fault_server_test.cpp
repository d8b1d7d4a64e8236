/*
 * Runs FaultServer instances on loopback and checks what really comes back over TCP against what
 * the options promise. Two kinds of client are used: clientConnection sends raw bytes and sees
 * exact answers, held connections and the way a connection ends, while CurlEasy drives the server
 * as a full HTTP client would. Expected answers are put together from the shared helpers for
 * header lines and error pages, so a change to the server's header order or page text shows up in
 * many tests at once. The server keeps its counts of requests, answers and connections between
 * requests. Tests that use one server for several steps therefore depend on the exact order of
 * their requests, SetOptions and ClearRecords calls.
 */
#include "tests/support/fault_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/curl_fetch.h"
#include "tests/support/temp_dir.h"
#include "util/core/file.h"

namespace testsupport {
namespace {

using namespace std::string_literals;

// What ReadToEnd collected, together with how the stream ended. Both parts are needed: an answer
// cut by a FIN and one cut by a reset can carry the same bytes and differ in endErrno alone.
struct rawAnswer {
  std::string bytes;
  int endErrno = 0;  // 0 for an orderly close (FIN), else recv's errno
};

// A client connection to the server that the test reads at its own pace.
class clientConnection {
 public:
  // The connect is checked with EXPECT because gtest's fatal ASSERT macros return from the
  // function and cannot be used in a constructor. A failed connect thus marks the test as failed
  // but leaves an object whose later sends and reads fail as well.
  explicit clientConnection(std::uint16_t port)
      : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "client") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(sock_.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  void Send(const std::string& bytes) { EXPECT_FALSE(sock_.Write(bytes).err); }

  // Reads until n bytes have come, the server closes or two seconds pass.
  std::string Read(std::size_t n) {
    // The two seconds are one deadline for the whole call, not a fresh allowance for each piece
    // received, so a server that trickles bytes cannot stretch it. On time-out, close or error the
    // bytes read so far are returned, and the caller notices the shortfall by comparing them.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (out.size() < n) {
      // Rounded up so that a last fraction of a millisecond still counts: 0.4 ms left becomes a
      // wait of 1 ms, where truncation would give 0 and end the read early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{sock_.Fd(), POLLIN, 0};
      // The check for zero or less has to come before poll, which takes a negative timeout as a
      // wait without end.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
      char buf[4096];
      // Asks for no more than is still missing, so bytes beyond n stay in the socket. Quiet and
      // ReadToEnd rely on this to notice anything the server sent after the expected part.
      ssize_t got = ::recv(sock_.Fd(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Reads until the server closes the connection.
  rawAnswer ReadToEnd() {
    // There is no time limit here, unlike in Read: the call returns once the peer closes or the
    // connection fails. Use it where the server is bound to end the connection, because on a held
    // one it would block the test for good.
    rawAnswer answer;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sock_.Fd(), buf, sizeof buf, 0);
      if (n > 0) {
        answer.bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // recv gives 0 for a FIN and leaves errno untouched, so errno is looked at just for a
        // negative result. A stale value from an earlier call would otherwise pass for a reset.
        answer.endErrno = n < 0 ? errno : 0;
        return answer;
      }
    }
  }

  // True while nothing has come that the client has not read and the server
  // has neither closed nor reset the connection.
  bool Quiet() const {
    // A zero timeout makes this a look at the present moment. A FIN makes the socket readable, and
    // poll reports errors and hang-ups without being asked, so unread data, an orderly close and a
    // reset all give a result other than 0. Callers sleep first, to give a wrong byte or close
    // time to arrive.
    pollfd p{sock_.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Closes the client's sending side, as a client that gives up does.
  void ShutdownWrite() { EXPECT_EQ(::shutdown(sock_.Fd(), SHUT_WR), 0); }

 private:
  core::File sock_;
};

// Sends request on a fresh connection and reads until the server closes it.
rawAnswer exchange(std::uint16_t port, const std::string& request) {
  clientConnection c(port);
  c.Send(request);
  return c.ReadToEnd();
}

// Must match the server's error page byte for byte, the final newline included, because pageHead
// takes the Content-Length from its size.
std::string page(int status, const std::string& reason) {
  std::string title = std::to_string(status) + " " + reason;
  return "<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1></body></html>\n";
}

// extra: header lines (each ending in CRLF) between Content-Length and
// Connection.
std::string pageHead(int status, const std::string& reason, const std::string& extra = "") {
  // The length is computed from the same page the caller appends, so head and body cannot
  // disagree. For 404 "Not Found" the title has 13 characters and appears twice, the markup around
  // it has 64, and the Content-Length is 64 + 26 = 90.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page(status, reason).size()) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// These are plain char pointers, so an expected answer has to start with a std::string (the s
// suffix on its first literal) for + to join them.
constexpr const char* kOctets = "Content-Type: application/octet-stream\r\n";
// Expected on the answers of a server that honours ranges. The cases with IgnoreRange, chunked
// framing for the whole body or framing by close leave it out, so its absence there is checked
// too.
constexpr const char* kRanges = "Accept-Ranges: bytes\r\n";

// Every answer byte for byte: status line, headers in order, body, and how
// the connection ends. The body is "0123456789"; each request asks the
// server to close after answering, so the answer ends with the connection.
TEST(FaultServer, AnswersByteForByte) {
  // One row of the table: a server set up with options, a request sent to it, and the whole byte
  // stream it must give back. Designated initializers in the rows have to follow the order in
  // which FaultOptions declares its fields, or they do not compile.
  struct Case {
    const char* name;
    FaultOptions options;
    std::string request;  // method, target and optional Range line
    // Holds head and body as one string. Rows whose body contains zero bytes need the s suffix on
    // that literal, because a plain char pointer would end at the first zero. The text "{port}"
    // stands for the server's port, which no row can know.
    std::string expected;
    // Zero in each row but the one with DropWithReset, which must end in ECONNRESET.
    int endErrno = 0;
  };
  // Leaves the header block open: each line ends in CRLF but the blank line is missing. The loop
  // below adds "Connection: close" and that blank line to each request. An empty range or ifRange
  // leaves its header out altogether.
  auto get = [](const std::string& target, const std::string& range = "",
                const std::string& ifRange = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (range.empty() ? "" : "Range: " + range + "\r\n") +
           (ifRange.empty() ? "" : "If-Range: " + ifRange + "\r\n");
  };
  const std::string close = "Connection: close\r\n\r\n";
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  // Shared by the If-Range rows. The ETag is strong, so it can match an If-Range header; the row
  // with a weak tag brings options of its own.
  const FaultOptions validators{.ETag = "\"v1\"", .LastModified = date};
  const std::string validatorLines = "ETag: \"v1\"\r\nLast-Modified: " + date + "\r\n";
  // One of the two possible outcomes for the rows with these validators: the condition held, or
  // there was none, and the range 2-5 is served as 4 bytes.
  const std::string partial25 = "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
                                "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" +
                                validatorLines + close + "2345";
  // The other outcome: a failed If-Range turns a ranged request into a plain one, so the answer is
  // the whole body. That also covers "bytes=10-", which would be a 416 without the failed
  // condition.
  const std::string whole = "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\n" +
                            validatorLines + close + "0123456789";
  // The rows that combine faults are the least obvious. With bytes=6-7 and 5 overrun bytes, 7
  // bytes are due: 6789 from the body, then three zeros, seen as chunks of 4 and 3, while
  // ContentRangeShort 1 names just 6-6. A shift of 3 turns 2-7 into 5-7, but turns 2-3 into the
  // single byte 5, since the start has passed the end. Shifts of 2^62 either way check that the
  // start is held within bytes 0 to 9.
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
      {"unsatisfiable range past the end of a replaced body",
       {.ReplaceAfterBytes = 0, .ReplacementBody = "01234"},
       get("/file", "bytes=7-"),
       pageHead(416, "Range Not Satisfiable", "Content-Range: bytes */5\r\n") +
           page(416, "Range Not Satisfiable")},
      {"Content-Range shorter than the body",
       {.ContentRangeShort = 2},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-3/10\r\n" + close + "2345"},
      {"Content-Range short by nothing",
       {.ContentRangeShort = 4},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" + close + "2345"},
      {"chunked 206",
       {.ChunkedPartial = true},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Transfer-Encoding: chunked\r\nContent-Range: bytes 2-5/10\r\n" + close +
           "4\r\n2345\r\n0\r\n\r\n"},
      {"chunked 206 leaves the 200 its length",
       {.ChunkedPartial = true},
       get("/file"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\n" + close +
           "0123456789"},
      {"chunked 206 with an overrun and a short Content-Range",
       {.OverrunBytes = 5,
        .OverrunDeclared = false,
        .ContentRangeShort = 1,
        .ChunkedPartial = true},
       get("/file", "bytes=6-7"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Transfer-Encoding: chunked\r\nContent-Range: bytes 6-6/10\r\n" + close +
           "4\r\n6789\r\n3\r\n\0\0\0\r\n0\r\n\r\n"s},
      {"range shifted later",
       {.RangeOffsetShift = 3},
       get("/file", "bytes=2-7"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 3\r\nContent-Range: bytes 5-7/10\r\n" + close + "567"},
      {"range shifted earlier",
       {.RangeOffsetShift = -2},
       get("/file", "bytes=4-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n" + close + "2345"},
      {"range shifted past its end keeps one byte",
       {.RangeOffsetShift = 3},
       get("/file", "bytes=2-3"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 1\r\nContent-Range: bytes 5-5/10\r\n" + close + "5"},
      {"range shifted past the body's end",
       {.RangeOffsetShift = 1LL << 62},
       get("/file", "bytes=2-3"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 1\r\nContent-Range: bytes 9-9/10\r\n" + close + "9"},
      {"range shifted before byte 0",
       {.RangeOffsetShift = -(1LL << 62)},
       get("/file", "bytes=2-3"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 0-3/10\r\n" + close + "0123"},
      {"total of the answer's own",
       {.DeclaredTotal = 20, .TotalPerAnswer = true},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/21\r\n" + close + "2345"},
      {"shifted, short, chunked and another total at once",
       {.ContentRangeShort = 1,
        .ChunkedPartial = true,
        .RangeOffsetShift = 1,
        .TotalPerAnswer = true},
       get("/file", "bytes=2-5"),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Transfer-Encoding: chunked\r\nContent-Range: bytes 3-3/11\r\n" + close +
           "3\r\n345\r\n0\r\n\r\n"},
      {"validators of the answer's own, If-Range ignored",
       {.ETag = "\"v1\"", .LastModified = date, .ValidatorsPerAnswer = true},
       get("/file", "bytes=2-5", "\"v0\""),
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\nETag: \"v1\"\r\n"
           "Last-Modified: Thu, 01 Jan 2026 00:00:01 GMT\r\n" +
           close + "2345"},
      {"ranged status",
       {.RangedStatus = 500},
       get("/file", "bytes=2-5"),
       pageHead(500, "Internal Server Error") + page(500, "Internal Server Error")},
      {"ranged status spares the probe",
       {.RangedStatus = 500},
       get("/file"),
       "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges + "Content-Length: 10\r\n" + close +
           "0123456789"},
      {"ranged status whatever If-Range says",
       {.RangedStatus = 500, .ETag = "\"v1\""},
       get("/file", "bytes=2-5", "\"v0\""),
       pageHead(500, "Internal Server Error") + page(500, "Internal Server Error")},
      {"ranged 416 names the body's size",
       {.RangedStatus = 416},
       get("/file", "bytes=2-5"),
       pageHead(416, "Range Not Satisfiable", "Content-Range: bytes */10\r\n") +
           page(416, "Range Not Satisfiable")},
      {"ranged 416 names the declared total",
       {.RangedStatus = 416, .DeclaredTotal = 20},
       get("/file", "bytes=2-5"),
       pageHead(416, "Range Not Satisfiable", "Content-Range: bytes */20\r\n") +
           page(416, "Range Not Satisfiable")},
      {"ranged 503 with Retry-After",
       {.RangedStatus = 503, .RetryAfter = "3"},
       get("/file", "bytes=2-5"),
       pageHead(503, "Service Unavailable", "Retry-After: 3\r\n") +
           page(503, "Service Unavailable")},
  };
  // Each row gets a server of its own, so its counters start afresh and no row depends on another.
  // This is why TotalPerAnswer turns a total of 20 into 21 and 10 into 11, and why
  // ValidatorsPerAnswer gives "v1" and one second past midnight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server("0123456789", c.options);
    std::string expected = c.expected;
    // The kernel picks the port when the server starts, so the placeholder can be filled in just
    // here. The 6 is the length of "{port}".
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(server.Port()));
    }
    // Completes the header block that the row left open. Asking for the close is what lets
    // exchange return for answers that would otherwise keep the connection alive.
    rawAnswer answer = exchange(server.Port(), c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.bytes, expected);
    EXPECT_EQ(answer.endErrno, c.endErrno);
  }
}

TEST(FaultServer, ExtraHeadersCodeTheBodyWithAValidGzipMember) {
  // More than one stored block (65535 bytes each).
  const std::string data = RandomBytes(150'000, 3);
  const std::string zipped = GzipMember(data);
  // A gzip header of 10 bytes, 5 bytes in front of each stored block, and 8 bytes of checksum and
  // length at the end. 150000 bytes fill two blocks of 65535 and leave 18930 for a third, so the
  // size must be 150000 + 10 + 15 + 8 = 150033.
  EXPECT_EQ(zipped.size(), data.size() + 10 + 3 * 5 + 8);
  // With framing by close the server sends neither a Content-Length nor a chunked coding of its
  // own, so the added header is the one statement about how the body is coded.
  FaultServer server(
      zipped, {.Framing = BodyFraming::kUntilClose, .ExtraHeaders = {"Transfer-Encoding: gzip"}});
  // libcurl left at its defaults inflates a gzip transfer coding: the
  // member is valid gzip.
  CurlEasy curl;
  FetchResult r = curl.Fetch(server.Url("/file"));
  ASSERT_EQ(r.Code, CURLE_OK);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "gzip");
  EXPECT_EQ(r.Body, data);
  // Empty input still needs one final stored block: flag 01, length 0000 and its complement ffff,
  // then a checksum and a length of zero. That makes 10 + 5 + 8 = 23 bytes, passed explicitly
  // because the literal contains zero bytes.
  EXPECT_EQ(GzipMember(""), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x01\0\0\xff\xff"
                                        "\0\0\0\0\0\0\0\0",
                                        23));
}

TEST(FaultServer, KeepsConnectionsAliveAndRecordsRequests) {
  FaultServer server(RandomBytes(100, 1));
  // One handle for all three fetches lets libcurl reuse its connection. A new CurlEasy for each
  // would open three, and the count of 1 below would fail.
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
  // Zero although the curl handle is still in use: the number tells how many connections were
  // accepted since the last clear, not how many are open.
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(FaultServer, EveryNthRequestIs503) {
  FaultServer server("body", {.Every503 = 3});
  CurlEasy curl;
  std::vector<long> statuses;
  // Six requests in a row cover two full rounds, so the 503 must fall on the third and on the
  // sixth. This shows that the count goes on after the first refusal.
  for (int i = 0; i < 6; ++i) statuses.push_back(curl.Fetch(server.Url("/file")).Status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 503, 200, 200, 503}));
}

// While MaxAnswersAtOnce answers of the body are being sent, the next
// request for it is answered 503; once one has been sent, the body is
// served again.
TEST(FaultServer, RequestsBeyondTheAnswersAtOnceAre503) {
  // 256 KiB at 512 KiB a second keeps each answer busy for half a second, long enough for a third
  // request to arrive meanwhile. The rate holds per connection, so two clients at once do not slow
  // each other down.
  const std::string body = RandomBytes(256 << 10, 7);
  FaultServer server(body, {.MaxAnswersAtOnce = 2, .RateLimit = 512 << 10, .RetryAfter = "1"});
  std::vector<std::thread> slow;
  // Sized before the threads start and not resized afterwards. Each thread writes its own element,
  // and the test reads them after the joins, so no lock is needed.
  std::vector<long> slowStatus(2);
  for (std::size_t i = 0; i < slowStatus.size(); ++i) {
    slow.emplace_back([&, i] { slowStatus[i] = CurlEasy().Fetch(server.Url("/file")).Status; });
  }
  // Both slow answers are under way (half a second each) once their
  // requests are recorded.
  for (int i = 0; i < 200 && server.Requests().size() < 2; ++i) {
    // At most 200 waits of 5 ms, about one second. If the requests do not show up, the checks
    // below fail instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to be sent before the joins, while both answers are still running. It asks for a range, so
  // being served would show as 206 and cannot be mistaken for the slow answers' 200.
  const FetchResult refused = CurlEasy().Fetch(server.Url("/file"), {.Range = "0-9"});
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(slowStatus, (std::vector<long>{200, 200}));
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(CurlEasy().Fetch(server.Url("/file"), {.Range = "0-9"}).Status, 206);
}

// N redirects from /redirect/N, so a client that allows nine (ten requests)
// reaches the body from /redirect/9 and fails on /redirect/10. The Range
// header travels along the chain.
TEST(FaultServer, RedirectChainHasNRedirects) {
  for (bool absolute : {false, true}) {
    FaultServer server(RandomBytes(64, 2), {.AbsoluteRedirects = absolute});
    for (long n : {1L, 9L, 10L}) {
      SCOPED_TRACE(testing::Message() << "absolute " << absolute << ", N " << n);
      // The server is shared by the three chain lengths, so earlier requests must be forgotten or
      // the exact count below would include them.
      server.ClearRecords();
      CurlEasy curl;
      FetchResult r = curl.Fetch(server.Url("/redirect/" + std::to_string(n)), {.Range = "4-7"});
      // Ten redirects succeed here as well: the chain sets no limit of its own, so a failure at
      // that length comes from the limit of the client under test.
      EXPECT_EQ(r.Code, CURLE_OK);
      EXPECT_EQ(r.Redirects, n);
      EXPECT_EQ(r.EffectiveUrl, server.Url("/file"));
      EXPECT_EQ(r.Body, server.Body()->substr(4, 4));
      auto requests = server.Requests();
      // For N = 9 the requests are /redirect/9 down to /redirect/1 and then /file, ten in all.
      ASSERT_EQ(requests.size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(requests.back().Range, "bytes=4-7");
    }
  }
}

// A fault is switched off between rounds, and random drop points repeat
// for the same seed, so a soak that fails can be replayed.
TEST(FaultServer, DropsFollowTheirOptions) {
  const std::string body = RandomBytes(1 << 20, 3);
  // Makes five ranged requests one after another and returns how much of each came through. Call
  // it once per server: drop points are drawn one after another from the seeded generator, so a
  // second run on the same server would go on from where the first stopped.
  auto dropSizes = [&](FaultServer& server) {
    CurlEasy curl;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5; ++i) {
      FetchResult r = curl.Fetch(server.Url("/file"), {.Range = "1000-"});
      // The Content-Length promises the full range, so a body that ends sooner is reported as
      // partial. What did arrive must still be the right bytes, which the next check tests against
      // a prefix of equal length.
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
  // Drop points lie in [0, length of the answer's body), so an answer that is dropped can never be
  // complete: each size stays below 1048576 - 1000 = 1047576.
  for (std::size_t s : sizes) EXPECT_LT(s, body.size() - 1000);

  // Default options have a drop probability of 0, so the same server now has to deliver the range
  // in full.
  a.SetOptions({});
  FetchResult whole = CurlEasy().Fetch(a.Url("/file"), {.Range = "1000-"});
  EXPECT_EQ(whole.Code, CURLE_OK);
  EXPECT_EQ(whole.Body, body.substr(1000));
}

TEST(FaultServer, ServesALargeRangeIntact) {
  const std::string body = RandomBytes(32 << 20, 4);
  FaultServer server(body);
  // The range leaves out 1000 bytes at either end of the 33554432: it starts at 1000 and ends at
  // 33553431, both included, which is 33552432 bytes. An error of one byte at either edge would
  // show.
  FetchResult r = CurlEasy().Fetch(server.Url("/file"), {.Range = "1000-33553431"});
  EXPECT_EQ(r.Code, CURLE_OK);
  EXPECT_EQ(r.Status, 206);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 32 MiB strings on a mismatch.
  EXPECT_TRUE(r.Body == body.substr(1000, 33553431 - 1000 + 1));
}

// The destructor must end an answer in progress (here a slow one) instead
// of waiting for it; a hang shows as the test's time-out.
TEST(FaultServer, DestructorEndsAnswersInProgress) {
  // Held by a pointer so that the test can destroy the server while the client thread is still
  // reading. At 1000 bytes a second the body would take over a quarter of an hour, so the answer
  // cannot have ended by itself.
  auto server =
      std::make_unique<FaultServer>(RandomBytes(1 << 20, 5), FaultOptions{.RateLimit = 1000});
  // Taken before the thread starts, so the client does not touch the server object that is
  // destroyed under it.
  const std::string url = server->Url("/file");
  FetchResult result;
  std::thread client([&] { result = CurlEasy().Fetch(url); });
  while (server->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.reset();
  // The result is written by the client thread and may be read only after this join.
  client.join();
  EXPECT_EQ(result.Code, CURLE_PARTIAL_FILE);
  EXPECT_LT(result.Body.size(), std::size_t{1} << 20);
}

// Arrival times order a connection's requests and show the pause between
// them; body bytes are counted per request (a dropped answer up to its drop
// point, a HEAD or an error page not at all) and in total.
TEST(FaultServer, RecordsArrivalBodyBytesAndIfRange) {
  // No ETag is set, so the If-Range of the first request cannot match and the whole 100 bytes are
  // sent in place of 0-49.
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
  // Replaces all the options, so Every503 is off from here on and the next request is cut after 7
  // bytes.
  server.SetOptions({.DropAfterBytes = 7});
  EXPECT_EQ(curl.Fetch(server.Url("/file")).Code, CURLE_PARTIAL_FILE);
  const auto after = std::chrono::steady_clock::now();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::int64_t> sent;
  for (const auto& r : requests) sent.push_back(r.BodyBytesSent);
  // One entry per request: the whole body after the failed If-Range (100), the range 10-39 (30), a
  // HEAD (0), the fourth request answered 503 (0), and the dropped answer (7). They add up to the
  // total of 137 checked next.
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
  // At 64 KiB a second the 1 MiB body takes 16 seconds, which leaves the fast client ample time to
  // finish first.
  constexpr std::int64_t kSlow = 64 * 1024;
  constexpr std::size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    FaultOptions options;
  };
  // The first row sets RateLimit to a mere 1000 to show that both parity rates win over it. The
  // second leaves the slow rate at 0, so odd connections fall back to RateLimit. In the third the
  // fast rate and RateLimit are both 0, so even connections are not paced at all.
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

    // Runs after the slow request has been recorded, which makes the slow client connection 1 and
    // this one connection 2. Starting both at once would leave the parity to chance.
    FetchResult fast = CurlEasy().Fetch(url);
    EXPECT_EQ(fast.Code, CURLE_OK);
    EXPECT_TRUE(fast.Body == *server->Body());
    auto requests = server->Requests();
    // The clock is read after the snapshot of the requests, so the time covers at least what the
    // byte count covers and a delay between the two can only loosen the upper limit. After half a
    // second that limit is 32768 bytes plus one slice of 3276, which is 36044.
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

    // Ends the slow answer at once; waiting for it would add about 16 seconds to each row.
    server.reset();
    slowClient.join();
    EXPECT_EQ(slow.Code, CURLE_PARTIAL_FILE);
  }
}

// Every connection but the first gets LaterConnectionRate, whatever the
// parity rates say: the first fetches the whole body at once, a second one
// made afterwards is paced at that rate, not at its parity's.
TEST(FaultServer, ConnectionsAfterTheFirstHaveARateOfTheirOwn) {
  constexpr std::int64_t kSlow = 64 * 1024;
  constexpr std::size_t kSize = 1 << 20;
  // FastConnectionRate would give connection 2 just 1000 bytes a second, so a byte count well
  // above that proves LaterConnectionRate took its place. Connection 1 has no rate that applies
  // and is not paced.
  auto server = std::make_unique<FaultServer>(
      RandomBytes(kSize, 8),
      FaultOptions{.FastConnectionRate = 1000, .LaterConnectionRate = kSlow});
  const std::string url = server->Url("/file");
  FetchResult fast = CurlEasy().Fetch(url);
  EXPECT_EQ(fast.Code, CURLE_OK);
  EXPECT_TRUE(fast.Body == *server->Body());

  FetchResult slow;
  std::thread slowClient([&] { slow = CurlEasy().Fetch(url); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto requests = server->Requests();
  const auto elapsed = std::chrono::steady_clock::now() - requests[1].Arrival;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Connection, 2);
  EXPECT_LE(requests[1].BodyBytesSent,
            static_cast<std::int64_t>(kSlow * std::chrono::duration<double>(elapsed).count()) +
                kSlow / 20);
  // The lower limit is 6553 bytes. In the half second waited, a rate of 1000 a second would reach
  // only some 500, while 64 KiB a second allows about 32768, so the limit tells the two apart with
  // room for a slow machine.
  EXPECT_GE(requests[1].BodyBytesSent, kSlow / 10) << "not the parity's 1000 bytes a second";
  server.reset();
  slowClient.join();
  EXPECT_EQ(slow.Code, CURLE_PARTIAL_FILE);
}

// "sha-256=:<base64>:" of bytes, computed here apart from the server's way.
std::string sha256FieldOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char text[128];
  // Base64 makes 4 characters of every 3 bytes, padded: the 32 bytes of a SHA-256 digest become 44
  // characters. The returned count leaves out the terminating zero that is also written, and the
  // buffer of 128 holds both.
  const int k = EVP_EncodeBlock(text, digest, static_cast<int>(n));
  return "sha-256=:" +
         std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(k)) + ":";
}

// Repr-Digest names the whole body on every answer; Content-Digest names
// what each answer carries, wrong on the first WrongContentDigests 206
// answers, or on every answer when wrong is asked for.
TEST(FaultServer, DigestFieldsNameTheBodyOrTheRangeRightOrWrong) {
  const std::string body = RandomBytes(10000, 11);
  const std::string whole = sha256FieldOf(body);
  // 900 bytes from offset 100 are the bytes 100 to 999, the range requested below, whose last
  // position is included.
  const std::string range = sha256FieldOf(std::string_view(body).substr(100, 900));
  FaultServer server(body, {.ReprDigest = DigestField::kRight,
                            .ContentDigest = DigestField::kRight,
                            .WrongContentDigests = 2});
  CurlEasy client;
  const std::string url = server.Url("/file");
  FetchResult full = client.Fetch(url);
  EXPECT_EQ(full.Header("Repr-Digest"), whole);
  EXPECT_EQ(full.Header("Content-Digest"), whole) << "a 200 is not counted among the wrong ones";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    FetchResult part = client.Fetch(url, {.Range = "100-999"});
    ASSERT_EQ(part.Status, 206);
    EXPECT_EQ(part.Header("Repr-Digest"), whole);
    // The first two partial answers (i = 0 and 1) use up the wrong digests and the third is right.
    // The full answer before the loop must not have used one, or i = 1 would already match.
    EXPECT_EQ(part.Header("Content-Digest") == range, i >= 2);
    // A missing header would also differ from the right digest, so presence is checked separately.
    EXPECT_NE(part.Header("Content-Digest"), std::nullopt);
  }
  server.SetOptions({.ReprDigest = DigestField::kWrong, .ContentDigest = DigestField::kWrong});
  FetchResult part = client.Fetch(url, {.Range = "100-999"});
  EXPECT_NE(part.Header("Repr-Digest"), whole);
  EXPECT_NE(part.Header("Content-Digest"), range);
  // Inverting a byte changes the digest's value but not its length, so the wrong field must still
  // have the form and size of a right one.
  EXPECT_EQ(part.Header("Content-Digest")->size(), range.size());
  server.SetOptions({});
  EXPECT_EQ(client.Fetch(url).Header("Repr-Digest"), std::nullopt);
}

// A client that resumes with If-Range across answers cut after 64 KiB: once
// 100 KiB have been served the file is replaced, the next ranged request
// names the old ETag and gets the whole new version (200), and the passes
// after it complete the new version alone. ReplaceBody swaps at once.
TEST(FaultServer, IfRangeFollowsAReplacedFile) {
  constexpr std::size_t kSize = 256 * 1024;
  const std::string oldBody = RandomBytes(kSize, 8);
  // Differs from the old body at each position, so a single old byte left in the result makes the
  // final comparison fail.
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
  // The limit of 20 passes stops the loop if the passes make no progress.
  while (have.size() < kSize && statuses.size() < 20) {
    FetchOptions options;
    // The first pass has no ETag yet and is a plain GET. Later ones ask for the rest from what is
    // already held, on condition that the file is still the same.
    if (!etag.empty()) {
      options.Range = std::to_string(have.size()) + "-";
      options.Headers = {"If-Range: " + etag};
    }
    FetchResult r = curl.Fetch(server.Url("/file"), options);
    statuses.push_back(r.Status);
    etags.push_back(r.Header("ETag").value_or(""));
    // A 200 starts again at byte 0, so the part held so far belongs to another version and has to
    // go before the new bytes are appended.
    if (r.Status == 200) have.clear();
    have += r.Body;
    etag = etags.back();
  }
  // Two passes of 64 KiB bring the total to 128 KiB, past the 100 KiB mark. The third pass
  // therefore meets the new file, its old ETag fails and it gets a 200 with the first 64 KiB.
  // Three ranged passes then fetch the other 192 KiB, the last of them whole because exactly 64
  // KiB remain.
  EXPECT_EQ(statuses, (std::vector<long>{200, 206, 200, 206, 206, 206}));
  EXPECT_EQ(etags,
            (std::vector<std::string>{"\"a\"", "\"a\"", "\"b\"", "\"b\"", "\"b\"", "\"b\""}));
  EXPECT_TRUE(have == newBody);
  EXPECT_EQ(*server.Body(), newBody);
  FaultOptions now = server.Options();
  EXPECT_EQ(now.ETag, "\"b\"");
  EXPECT_EQ(now.LastModified, "Tue, 15 Dec 2026 08:00:00 GMT");
  // Back to -1 after the swap, so the replacement happens once and cannot be triggered again by
  // later bytes.
  EXPECT_EQ(now.ReplaceAfterBytes, -1);

  // The client's "b" is now out of date, so its range is refused in favour of the whole body. The
  // empty Last-Modified must make that header disappear.
  server.ReplaceBody(oldBody, "\"c\"", "");
  FetchResult r =
      curl.Fetch(server.Url("/file"), {.Range = "1000-", .Headers = {"If-Range: \"b\""}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("ETag"), "\"c\"");
  EXPECT_EQ(r.Header("Last-Modified"), std::nullopt);
  // Just the first 64 KiB, since DropAfterBytes is still in force after ReplaceBody: it changes
  // the body and validators and leaves the other faults on.
  EXPECT_EQ(r.Body, oldBody.substr(0, 64 * 1024));
}

// A range past the end of a body that shrank is answered 416 with the new
// total, whether the file was replaced by ReplaceAfterBytes, ReplaceBody or
// SetBody; a range within the new body is served from it.
TEST(FaultServer, UnsatisfiableRangeNamesTheCurrentTotal) {
  // The swap is due after 4 body bytes, exactly what the first request for 0-3 sends. That request
  // is thus served from the old body and the next one meets the body of 5.
  FaultServer server("0123456789", {.ReplaceAfterBytes = 4, .ReplacementBody = "01234"});
  auto ranged = [&](const std::string& range) {
    return exchange(server.Port(),
                    "GET /file HTTP/1.1\r\nRange: " + range + "\r\nConnection: close\r\n\r\n")
        .bytes;
  };
  auto unsatisfiable = [](int total) {
    return pageHead(416, "Range Not Satisfiable",
                    "Content-Range: bytes */" + std::to_string(total) + "\r\n") +
           page(416, "Range Not Satisfiable");
  };
  EXPECT_EQ(ranged("bytes=0-3").substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(ranged("bytes=7-"), unsatisfiable(5));
  EXPECT_EQ(ranged("bytes=4-"), "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
                                    "Content-Length: 1\r\nContent-Range: bytes 4-4/5\r\n"
                                    "Connection: close\r\n\r\n4");
  server.ReplaceBody("012", "", "");
  EXPECT_EQ(ranged("bytes=3-"), unsatisfiable(3));
  // An empty body has no byte that any range could start at, so even "bytes=0-" is unsatisfiable
  // and the total is 0.
  server.SetBody("");
  EXPECT_EQ(ranged("bytes=0-"), unsatisfiable(0));
}

// Under ValidatorsPerAnswer and TotalPerAnswer every body answer, to GET or
// HEAD, carries validators and a total of its own, numbered over the
// server's life: ClearRecords does not restart them, and a 416 takes no
// number. The dates count seconds across a minute.
TEST(FaultServer, AnswersDifferFromEachOther) {
  FaultServer server("0123456789", {.ValidatorsPerAnswer = true, .TotalPerAnswer = true});
  CurlEasy curl;
  // What one answer said about itself. A header that was not sent is kept as an empty string, so
  // an empty expectation below means the header must be absent.
  struct seen {
    long status;
    std::string etag, lastModified, contentRange;
  };
  auto fetch = [&](const FetchOptions& options) {
    FetchResult r = curl.Fetch(server.Url("/file"), options);
    return seen{r.Status, r.Header("ETag").value_or(""), r.Header("Last-Modified").value_or(""),
                r.Header("Content-Range").value_or("")};
  };
  auto expect = [](const seen& got, long status, const std::string& etag,
                   const std::string& lastModified, const std::string& contentRange) {
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.etag, etag);
    EXPECT_EQ(got.lastModified, lastModified);
    EXPECT_EQ(got.contentRange, contentRange);
  };
  expect(fetch({}), 200, "\"v1\"", "Thu, 01 Jan 2026 00:00:01 GMT", "");
  // The If-Range repeats the tag of the first answer while this one is already "v2". The range is
  // served all the same, and the total is 10 + 2 = 12.
  expect(fetch({.Range = "2-5", .Headers = {"If-Range: \"v1\""}}), 206, "\"v2\"",
         "Thu, 01 Jan 2026 00:00:02 GMT", "bytes 2-5/12");
  expect(fetch({.Range = "2-5", .Head = true}), 206, "\"v3\"", "Thu, 01 Jan 2026 00:00:03 GMT",
         "bytes 2-5/13");
  // A 416 carries the plain total of 10 and uses up no number, which is why the next body answer
  // is the fourth and not the fifth.
  expect(fetch({.Range = "10-"}), 416, "", "", "bytes */10");
  server.ClearRecords();
  expect(fetch({.Range = "0-0"}), 206, "\"v4\"", "Thu, 01 Jan 2026 00:00:04 GMT", "bytes 0-0/14");
  // The 55 HEAD requests take the numbers 5 to 59 without moving any body. The answer after them
  // is number 60, whose date must carry over to 00:01:00 and whose total is 10 + 60 = 70.
  for (int n = 5; n < 60; ++n) fetch({.Head = true});
  expect(fetch({.Range = "9-"}), 206, "\"v60\"", "Thu, 01 Jan 2026 00:01:00 GMT", "bytes 9-9/70");
}

// A stalled answer sends its head and the first StallAfterBytes bytes of its
// body, then holds the connection open: no more bytes, no end of the
// chunked stream, no close although the request asked for one. When the
// server is destroyed, every held connection ends with a FIN.
TEST(FaultServer, StalledAnswersHoldTheirConnection) {
  struct Case {
    const char* name;
    FaultOptions options;
    std::string range;
    std::string expected;
    bool held = true;  // else closed after the bytes expected
  };
  const std::string partial25 = "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
                                "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n"
                                "Connection: close\r\n\r\n";
  // A stall point of 100 lies past the 4 bytes of the range, so all of them come and then silence.
  // In the chunked row the stream stops right after the chunk's data, before the CRLF that would
  // end the chunk. Drop and stall both at 3 must stall, while a drop at 2 comes first and closes
  // the connection.
  const std::vector<Case> cases = {
      {"in the middle of the body",
       {.StallAfterBytes = 3, .StallRangedAnswers = 1},
       "bytes=2-5",
       partial25 + "234"},
      {"before the first body byte",
       {.StallAfterBytes = 0, .StallRangedAnswers = 1},
       "bytes=2-5",
       partial25},
      {"after the whole body, in place of the close",
       {.StallAfterBytes = 100, .StallRangedAnswers = 1},
       "bytes=2-5",
       partial25 + "2345"},
      {"before the end of a chunked stream",
       {.ChunkedPartial = true, .StallAfterBytes = 4, .StallRangedAnswers = 1},
       "bytes=2-5",
       "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
           "Transfer-Encoding: chunked\r\nContent-Range: bytes 2-5/10\r\n"
           "Connection: close\r\n\r\n4\r\n2345"},
      {"a ranged request answered with the whole body",
       {.IgnoreRange = true, .StallAfterBytes = 3, .StallRangedAnswers = 1},
       "bytes=2-5",
       "HTTP/1.1 200 OK\r\n"s + kOctets + "Content-Length: 10\r\nConnection: close\r\n\r\n012"},
      {"a drop point at the stall point",
       {.DropAfterBytes = 3, .StallAfterBytes = 3, .StallRangedAnswers = 1},
       "bytes=2-5",
       partial25 + "234"},
      {"a drop point before the stall point",
       {.DropAfterBytes = 2, .StallAfterBytes = 3, .StallRangedAnswers = 1},
       "bytes=2-5",
       partial25 + "23",
       false},
  };
  // Servers and clients are kept side by side under the same index as their row, so all
  // connections are held at once and a single pause serves them all.
  std::vector<std::unique_ptr<FaultServer>> servers;
  std::vector<std::unique_ptr<clientConnection>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers.push_back(std::make_unique<FaultServer>("0123456789", c.options));
    clients.push_back(std::make_unique<clientConnection>(servers.back()->Port()));
    clients.back()->Send("GET /file HTTP/1.1\r\nRange: " + c.range +
                         "\r\nConnection: close\r\n\r\n");
    // Reads just the expected number of bytes. Anything sent beyond them stays in the socket and
    // makes Quiet fail after the pause.
    EXPECT_EQ(clients.back()->Read(c.expected.size()), c.expected);
  }
  // One pause for all cases: time for any byte or close that would follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->Quiet(), cases[i].held);
    // Destroying the server must close a held connection in an orderly way: nothing more to read,
    // and no reset. For the row that was dropped, the close has already come and the same checks
    // hold.
    servers[i].reset();
    rawAnswer end = clients[i]->ReadToEnd();
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.endErrno, 0);
  }
}

// Only the first StallRangedAnswers ranged answers stall, counted anew by
// SetOptions and ClearRecords; the probe, later ranged answers and new
// connections are served. A held connection ends when the client closes its
// side, and the destructor ends those still held.
TEST(FaultServer, StallsCountRangedAnswersFromTheOptions) {
  const FaultOptions stallTwo{.StallAfterBytes = 3, .StallRangedAnswers = 2};
  FaultServer server("0123456789", stallTwo);
  // Does not ask for a close, so an answer that is served leaves the connection open. For that
  // reason the helpers below count bytes with Read and do not wait for an end.
  const std::string request = "GET /file HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n";
  const std::string head = "HTTP/1.1 206 Partial Content\r\n"s + kOctets + kRanges +
                           "Content-Length: 4\r\nContent-Range: bytes 2-5/10\r\n\r\n";
  std::vector<std::unique_ptr<clientConnection>> held;
  // Expects the head and 3 of the 4 body bytes, and keeps the client in held so that its
  // connection stays open for the later checks.
  auto stalled = [&] {
    held.push_back(std::make_unique<clientConnection>(server.Port()));
    held.back()->Send(request);
    EXPECT_EQ(held.back()->Read(head.size() + 3), head + "234");
  };
  auto served = [&] {
    clientConnection c(server.Port());
    c.Send(request);
    EXPECT_EQ(c.Read(head.size() + 4), head + "2345");
  };

  // The probe comes first to show that an answer without a Range header does not count as one of
  // the two that stall.
  EXPECT_EQ(exchange(server.Port(), "GET /file HTTP/1.1\r\nConnection: close\r\n\r\n").bytes,
            "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges +
                "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  stalled();
  stalled();
  served();
  // Restarts the count, so the following answer is the first of a new two. ClearRecords then
  // restarts it again: the two stalls after it need that, because without it just one would be
  // left.
  server.SetOptions(stallTwo);
  stalled();
  server.ClearRecords();
  stalled();
  stalled();
  served();

  // Closing one client's side must end that connection alone. The other four, held[1] to held[4],
  // are checked for silence after the pause.
  held[0]->ShutdownWrite();
  rawAnswer end = held[0]->ReadToEnd();
  EXPECT_EQ(end.bytes, "");
  EXPECT_EQ(end.endErrno, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->Quiet()) << i;
}

// The first SilentConnections connections are accepted and never answered,
// and their requests are not recorded; the count restarts with SetOptions
// and ClearRecords. A silent connection ends when the client closes its
// side, or when the server is destroyed.
TEST(FaultServer, SilentConnectionsNeverAnswer) {
  auto server = std::make_unique<FaultServer>("0123456789", FaultOptions{.SilentConnections = 2});
  const std::string request = "GET /file HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\n"s + kOctets + kRanges +
                            "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789";
  std::vector<std::unique_ptr<clientConnection>> silent;
  // Sends a request and keeps the client without reading, so that the later checks see anything
  // the server might send by mistake.
  auto silentOne = [&] {
    silent.push_back(std::make_unique<clientConnection>(server->Port()));
    silent.back()->Send(request);
  };

  silentOne();
  silentOne();
  EXPECT_EQ(exchange(server->Port(), request).bytes, whole);
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The silent connections take the numbers 1 and 2 although their requests are missing from the
  // records, so the one recorded request came on connection 3.
  EXPECT_EQ(requests[0].Connection, 3);
  EXPECT_EQ(server->ConnectionCount(), 3);

  // The exchange above has been answered, so both earlier connections were accepted before this
  // restart. Were one of them still waiting, it would use up the single silent place meant for the
  // next client.
  server->SetOptions({.SilentConnections = 1});
  silentOne();
  EXPECT_EQ(exchange(server->Port(), request).bytes, whole);
  server->ClearRecords();
  silentOne();
  EXPECT_EQ(exchange(server->Port(), request).bytes, whole);
  EXPECT_EQ(server->Requests().size(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Four clients by now: two from the start, one after SetOptions and one after ClearRecords.
  // Those from before a restart must still be held, since it restarts the count and leaves open
  // connections alone.
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->Quiet()) << i;
  silent[0]->ShutdownWrite();
  EXPECT_EQ(silent[0]->ReadToEnd().bytes, "");
  // The three clients left must each see an orderly end without a single byte, which shows that
  // the destructor also closes connections whose requests were never answered.
  server.reset();
  for (std::size_t i = 1; i < silent.size(); ++i) {
    rawAnswer end = silent[i]->ReadToEnd();
    EXPECT_EQ(end.bytes, "") << i;
    EXPECT_EQ(end.endErrno, 0) << i;
  }
}

}  // namespace
}  // namespace testsupport
