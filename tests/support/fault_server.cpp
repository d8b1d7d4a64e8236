#include "tests/support/fault_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <list>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "util/core/file.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Large writes keep a 256 MiB body fast; the socket takes what fits.
constexpr std::size_t kMaxWrite = 8 << 20;
constexpr std::size_t kChunkSize = 64 * 1024;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string_view standardReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal without sign or spaces, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct httpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoreCase(n, name)) return &v;
    }
    return nullptr;
  }

  bool wantsClose() const {
    if (version == "HTTP/1.0") return true;
    const std::string* c = header("Connection");
    return c != nullptr && equalsIgnoreCase(trim(*c), "close");
  }
};

// The inclusive byte range a Range header asks of a body of a given size.
struct byteRange {
  enum Kind { kNone, kSatisfiable, kUnsatisfiable } kind = kNone;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// "bytes=a-b", "bytes=a-" and "bytes=-n"; anything else (several ranges
// included) is ignored, as a server may.
byteRange parseRange(const std::string* value, std::int64_t size) {
  if (value == nullptr) return {};
  std::string_view v = trim(*value);
  if (!v.starts_with("bytes=")) return {};
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(v.substr(0, dash));
  std::string_view b = trim(v.substr(dash + 1));
  if (a.empty()) {
    auto n = parseDecimal(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {byteRange::kUnsatisfiable};
    return {byteRange::kSatisfiable, std::max<std::int64_t>(0, size - *n), size - 1};
  }
  auto first = parseDecimal(a);
  if (!first) return {};
  std::int64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseDecimal(b);
    if (!l || *l < *first) return {};
    last = std::min(*l, size - 1);
  }
  if (*first >= size) return {byteRange::kUnsatisfiable};
  return {byteRange::kSatisfiable, *first, last};
}

// Counts the body bytes of one answer as they are handed to the kernel. A
// send's bytes are counted before the call and what the kernel did not take
// is subtracted right after it, so a byte the client has read is counted.
// Relaxed order is enough: the counts publish no other data, and the system
// calls between an add and the client's read order them in practice.
struct sentCounter {
  std::atomic<std::int64_t>* request = nullptr;       // the answer's own record
  std::atomic<std::int64_t>* total = nullptr;         // the server's total
  std::atomic<std::int64_t>* sinceOptions = nullptr;  // for ReplaceAfterBytes

  void add(std::int64_t n) const {
    for (auto* c : {request, total, sinceOptions}) {
      if (c != nullptr) c->fetch_add(n, std::memory_order_relaxed);
    }
  }
};

// The byte I/O of one connection. Every wait also watches the server's
// wake descriptor, so that shutdown interrupts a connection at any point.
class connectionIo {
 public:
  connectionIo(int sock, int wake) : sock_(sock), wake_(wake) {}

  enum class ReadResult { kRequest, kClosed, kBad };

  // Reads the next request head and discards the request's body, if any.
  ReadResult readRequest(httpRequest& req) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHeadBytes) return ReadResult::kBad;
      if (!readMore()) return ReadResult::kClosed;
    }
    std::string_view head(in_.data(), end);
    if (!parseHead(head, req)) return ReadResult::kBad;
    in_.erase(0, end + 4);
    if (req.header("Transfer-Encoding") != nullptr) return ReadResult::kBad;
    std::int64_t bodyBytes = 0;
    if (const std::string* cl = req.header("Content-Length")) {
      auto n = parseDecimal(trim(*cl));
      if (!n) return ReadResult::kBad;
      bodyBytes = *n;
    }
    while (static_cast<std::int64_t>(in_.size()) < bodyBytes) {
      if (!readMore()) return ReadResult::kClosed;
    }
    in_.erase(0, static_cast<std::size_t>(bodyBytes));
    return ReadResult::kRequest;
  }

  // Sends all bytes; false when the peer has gone or the server stops.
  // counter, when given, counts them as body bytes.
  bool sendAll(std::string_view bytes, const sentCounter* counter = nullptr) {
    while (!bytes.empty()) {
      const std::size_t want = std::min(bytes.size(), kMaxWrite);
      if (counter != nullptr) counter->add(static_cast<std::int64_t>(want));
      ssize_t n = ::send(sock_, bytes.data(), want, MSG_NOSIGNAL);
      if (counter != nullptr) {
        counter->add(
            -static_cast<std::int64_t>(want - static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
      }
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(POLLOUT)) return false;
    }
    return true;
  }

  // Reads and drops whatever the client sends until it closes its side, the
  // connection fails or the server stops: a connection held open that never
  // answers again.
  void holdUntilClosed() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (!waitFor(POLLIN)) return;
    }
  }

  // Sleeps until due; false when the server stops first.
  bool sleepUntil(Clock::time_point due) {
    for (;;) {
      auto now = Clock::now();
      if (now >= due) return true;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      pollfd fd{wake_, POLLIN, 0};
      int r = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(ms, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return false;
    }
  }

 private:
  // Waits until the socket is ready for events (or has an error to report);
  // false when the server stops.
  bool waitFor(short events) {
    for (;;) {
      pollfd fds[2] = {{sock_, events, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  bool readMore() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(POLLIN)) return false;
    }
  }

  static bool parseHead(std::string_view head, httpRequest& req) {
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (req.target.empty() || !req.version.starts_with("HTTP/1.")) return false;
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      line = head.substr(0, lineEnd);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return true;
  }

  int sock_;
  int wake_;
  std::string in_;
};

// Everything one answer needs, decided under the server's lock and then sent
// without it.
struct answerPlan {
  int status = 0;
  std::string head;       // status line, header lines and the blank line
  std::string smallBody;  // an error page; never sent to HEAD
  bool closeAfter = false;

  // A body answer: bytes [first, last] of body, then zeros zero bytes.
  bool bodyAnswer = false;
  std::shared_ptr<const std::string> body;
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::int64_t zeros = 0;
  BodyFraming framing = BodyFraming::kContentLength;
  std::int64_t dropAt = -1;   // body bytes after which the connection closes
  std::int64_t stallAt = -1;  // body bytes after which the connection is held
  bool dropWithReset = false;
  std::int64_t rate = 0;
  // Counts the body bytes sent for this answer's record.
  std::shared_ptr<std::atomic<std::int64_t>> sent;

  std::int64_t payloadSize() const { return last - first + 1 + zeros; }
};

enum class sendOutcome { kDone, kDropped, kStalled, kFailed };

// Sends the payload of one answer piece by piece, counting bytes against
// the drop and stall points and pacing them to the rate limit. At the same
// point a stall wins over a drop.
class payloadSender {
 public:
  payloadSender(connectionIo& io, const answerPlan& plan, sentCounter counter)
      : io_(io),
        dropAt_(plan.dropAt),
        stallAt_(plan.stallAt),
        rate_(plan.rate),
        counter_(counter),
        start_(Clock::now()) {}

  sendOutcome send(std::string_view data) {
    while (!data.empty()) {
      if (auto stop = stopHere()) return *stop;
      std::size_t n = std::min(data.size(), kMaxWrite);
      for (std::int64_t at : {dropAt_, stallAt_}) {
        if (at >= 0) n = std::min(n, static_cast<std::size_t>(at - sent_));
      }
      // Pace in slices of a hundredth of a second: what a client that cuts
      // an answer short finds sent past the cut is about one slice, as on a
      // paced link, not a burst of a twentieth of a second's worth.
      if (rate_ > 0)
        n = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(1, rate_ / 100)));
      if (!io_.sendAll(data.substr(0, n), &counter_)) return sendOutcome::kFailed;
      sent_ += static_cast<std::int64_t>(n);
      data.remove_prefix(n);
      if (rate_ > 0) {
        auto due =
            start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(sent_) / static_cast<double>(rate_)));
        if (!io_.sleepUntil(due)) return sendOutcome::kFailed;
      }
    }
    // A drop point lies before the payload's end, so more would follow; a
    // stall point may lie at its end, before the end of the framing.
    return stopHere().value_or(sendOutcome::kDone);
  }

 private:
  std::optional<sendOutcome> stopHere() const {
    if (stallAt_ >= 0 && sent_ >= stallAt_) return sendOutcome::kStalled;
    if (dropAt_ >= 0 && sent_ >= dropAt_) return sendOutcome::kDropped;
    return std::nullopt;
  }

  connectionIo& io_;
  std::int64_t dropAt_;
  std::int64_t stallAt_;
  std::int64_t rate_;
  sentCounter counter_;
  Clock::time_point start_;
  std::int64_t sent_ = 0;
};

sendOutcome sendPayload(connectionIo& io, const answerPlan& plan, sentCounter counter) {
  payloadSender sender(io, plan, counter);
  const std::string_view bytes = std::string_view(*plan.body)
                                     .substr(static_cast<std::size_t>(plan.first),
                                             static_cast<std::size_t>(plan.last - plan.first + 1));
  const std::string zeros(static_cast<std::size_t>(plan.zeros), '\0');
  for (std::string_view part : {bytes, std::string_view(zeros)}) {
    if (plan.framing != BodyFraming::kChunked) {
      if (auto r = sender.send(part); r != sendOutcome::kDone) return r;
      continue;
    }
    while (!part.empty()) {
      std::string_view chunk = part.substr(0, kChunkSize);
      part.remove_prefix(chunk.size());
      if (!io.sendAll(fmt::format("{:x}\r\n", chunk.size()))) return sendOutcome::kFailed;
      if (auto r = sender.send(chunk); r != sendOutcome::kDone) return r;
      if (!io.sendAll("\r\n")) return sendOutcome::kFailed;
    }
  }
  // An empty payload meets a stall point of 0 only here.
  if (auto r = sender.send({}); r != sendOutcome::kDone) return r;
  if (plan.framing == BodyFraming::kChunked && !io.sendAll("0\r\n\r\n"))
    return sendOutcome::kFailed;
  return sendOutcome::kDone;
}

std::string errorPage(int status) {
  return fmt::format(
      "<html><head><title>{0} {1}</title></head><body><h1>{0} {1}</h1></body></html>\n", status,
      standardReason(status));
}

// The number N of a /redirect/N target, when it is one.
std::optional<std::int64_t> redirectNumber(std::string_view target) {
  constexpr std::string_view prefix = "/redirect/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return parseDecimal(target.substr(prefix.size()));
}

// The Last-Modified of body answer n under ValidatorsPerAnswer: n seconds
// after the first second of 2026, in the HTTP date format.
std::string answerDate(std::int64_t n) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds t = sys_days{year{2026} / January / 1} + seconds{n};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// "sha-256=:<base64>:" for bytes, the right digest or a wrong one.
std::string sha256Field(std::string_view bytes, bool right) {
  constexpr int kSize = 32;
  unsigned char digest[kSize];
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
  if (!right) digest[0] = static_cast<unsigned char>(~digest[0]);
  unsigned char text[4 * ((kSize + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, kSize);
  return fmt::format("sha-256=:{}:", std::string_view(reinterpret_cast<const char*>(text),
                                                      static_cast<std::size_t>(n)));
}

// Whether an If-Range value lets a ranged request be served its range: a
// strong comparison for an entity tag, exact equality for a date.
bool ifRangeMatches(std::string_view value, const FaultOptions& o) {
  if (value.starts_with("W/")) return false;
  if (value.starts_with('"')) return !o.ETag.starts_with("W/") && value == o.ETag;
  return !o.LastModified.empty() && value == o.LastModified;
}

}  // namespace

class FaultServer::Impl {
 public:
  Impl(std::string body, FaultOptions options)
      : options_(std::make_shared<const FaultOptions>(std::move(options))),
        body_(std::make_shared<const std::string>(std::move(body))),
        rng_(options_->Seed) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwErrno("socket");
    listener_ = core::File(fd, "listener");
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throwErrno("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno("bind");
    if (::listen(fd, SOMAXCONN) != 0) throwErrno("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throwErrno("getsockname");
    }
    port_ = ntohs(addr.sin_port);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throwErrno("eventfd");
    wake_ = core::File(wake, "eventfd");
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // The eventfd stays readable once written: every poll of every thread
    // wakes and returns. The acceptor joins the connection threads.
    std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_.Fd(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    acceptor_.join();
  }

  std::uint16_t port() const noexcept { return port_; }

  FaultOptions options() const {
    std::lock_guard lock(mu_);
    return *options_;
  }

  void setOptions(FaultOptions options) {
    std::lock_guard lock(mu_);
    rng_.seed(options.Seed);
    options_ = std::make_shared<const FaultOptions>(std::move(options));
    sentSinceOptions_.store(0, std::memory_order_relaxed);
    rangedBodyAnswers_ = 0;
    silentConnections_ = 0;
    wrongDigestAnswers_ = 0;
  }

  std::shared_ptr<const std::string> body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

  void setBody(std::string body) {
    auto next = std::make_shared<const std::string>(std::move(body));
    std::lock_guard lock(mu_);
    body_ = std::move(next);
  }

  void replaceBody(std::string body, std::string etag, std::string lastModified) {
    std::lock_guard lock(mu_);
    replaceLocked(std::move(body), std::move(etag), std::move(lastModified));
  }

  std::int64_t bodyBytesSent() const noexcept { return totalSent_.load(std::memory_order_relaxed); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> out;
    out.reserve(requests_.size());
    for (const auto& r : requests_) {
      out.push_back(r.request);
      out.back().BodyBytesSent = r.sent->load(std::memory_order_relaxed);
    }
    return out;
  }

  std::int64_t connectionCount() const noexcept {
    return connectionCount_.load(std::memory_order_relaxed);
  }

  void clearRecords() {
    std::lock_guard lock(mu_);
    requests_.clear();
    requestCount_ = 0;
    answerCount_ = 0;
    rangedBodyAnswers_ = 0;
    silentConnections_ = 0;
    wrongDigestAnswers_ = 0;
    connectionCount_.store(0, std::memory_order_relaxed);
    totalSent_.store(0, std::memory_order_relaxed);
  }

 private:
  struct worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    for (;;) {
      // Finished connection threads are joined as new ones come, so a long
      // soak does not pile them up.
      workers_.remove_if([](const worker& w) { return w.done.load(std::memory_order_acquire); });
      pollfd fds[2] = {{listener_.Fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: wait a little rather than spin on the backlog.
        if (errno == EMFILE || errno == ENFILE) {
          pollfd wake{wake_.Fd(), POLLIN, 0};
          ::poll(&wake, 1, 50);
        }
        continue;
      }
      core::File sock(fd, "connection");
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Relaxed is enough: the count is only read for assertions after the
      // client's own requests have completed.
      std::int64_t number = connectionCount_.fetch_add(1, std::memory_order_relaxed) + 1;
      const bool silent = takeSilentConnection();
      worker& w = workers_.emplace_back();
      w.thread = std::jthread([this, &w, sock = std::move(sock), number, silent]() mutable {
        if (silent) {
          connectionIo(sock.Fd(), wake_.Fd()).holdUntilClosed();
        } else {
          serveConnection(std::move(sock), number);
        }
        w.done.store(true, std::memory_order_release);
      });
    }
    workers_.clear();
  }

  // Holds the probe's answer until ProbeWaitsForConnections connections are
  // accepted, or 5 s have passed.
  void awaitConnections() {
    std::int64_t want = 0;
    {
      std::lock_guard lock(mu_);
      want = options_->ProbeWaitsForConnections;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (connectionCount_.load(std::memory_order_relaxed) < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Whether a connection just accepted is one of SilentConnections.
  bool takeSilentConnection() {
    std::lock_guard lock(mu_);
    if (silentConnections_ >= options_->SilentConnections) return false;
    ++silentConnections_;
    return true;
  }

  void serveConnection(core::File sock, std::int64_t number) {
    connectionIo io(sock.Fd(), wake_.Fd());
    for (;;) {
      httpRequest req;
      auto read = io.readRequest(req);
      const Clock::time_point arrival = Clock::now();
      if (read == connectionIo::ReadResult::kClosed) return;
      if (read == connectionIo::ReadResult::kBad) {
        std::string page = errorPage(400);
        io.sendAll(fmt::format(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            page.size(), page));
        return;
      }
      if (req.header("Range") == nullptr) awaitConnections();
      answerPlan plan = decide(req, number, arrival);
      bool head = req.method == "HEAD";
      // An answer of the body is being sent until this is left.
      struct answered {
        Impl& server;
        bool counted;
        ~answered() {
          if (!counted) return;
          std::lock_guard lock(server.mu_);
          --server.answering_;
        }
      } done{*this, plan.bodyAnswer};
      if (!io.sendAll(head ? plan.head : plan.head + plan.smallBody)) return;
      if (plan.bodyAnswer && !head) {
        sendOutcome outcome =
            sendPayload(io, plan, {plan.sent.get(), &totalSent_, &sentSinceOptions_});
        if (outcome == sendOutcome::kDropped && plan.dropWithReset) {
          // A zero linger turns the close into a reset.
          linger reset{1, 0};
          ::setsockopt(sock.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        if (outcome == sendOutcome::kStalled) io.holdUntilClosed();
        if (outcome != sendOutcome::kDone) return;
      }
      if (plan.closeAfter) return;
    }
  }

  answerPlan decide(const httpRequest& req, std::int64_t connection, Clock::time_point arrival) {
    std::lock_guard lock(mu_);
    if (options_->ReplaceAfterBytes >= 0 &&
        sentSinceOptions_.load(std::memory_order_relaxed) >= options_->ReplaceAfterBytes) {
      replaceLocked(options_->ReplacementBody, options_->ReplacementETag,
                    options_->ReplacementLastModified);
    }
    const FaultOptions& o = *options_;
    std::int64_t number = ++requestCount_;
    const std::string* range = req.header("Range");
    answerPlan plan;
    plan.closeAfter = req.wantsClose();
    std::vector<std::string> headers;

    auto page = [&](int status) {
      plan.status = status;
      plan.smallBody = errorPage(status);
      headers.push_back("Content-Type: text/html");
      headers.push_back(fmt::format("Content-Length: {}", plan.smallBody.size()));
    };

    auto redirect = redirectNumber(req.target);
    if (req.method != "GET" && req.method != "HEAD") {
      page(501);
    } else if (o.Every503 > 0 && number % o.Every503 == 0) {
      page(503);
    } else if (o.Status != 0) {
      page(o.Status);
    } else if (redirect && *redirect >= 1) {
      std::string location;
      if (*redirect == 1 && !o.LastRedirectLocation.empty()) {
        location = o.LastRedirectLocation;
      } else {
        std::string path = *redirect > 1        ? fmt::format("/redirect/{}", *redirect - 1)
                           : o.BodyPath.empty() ? "/file"
                                                : o.BodyPath;
        location = o.AbsoluteRedirects ? fmt::format("http://127.0.0.1:{}{}", port_, path) : path;
      }
      plan.status = o.RedirectStatus;
      headers.push_back("Location: " + location);
      headers.push_back("Content-Length: 0");
    } else if (!o.BodyPath.empty() && req.target != o.BodyPath && redirect != 0) {
      page(404);
    } else if (range == nullptr && o.ProbeStatus != 0) {
      page(o.ProbeStatus);
    } else if (range != nullptr && o.RangedStatus != 0) {
      page(o.RangedStatus);
      if (o.RangedStatus == 416) {
        headers.push_back(fmt::format("Content-Range: bytes */{}", currentTotal(o)));
      }
    } else if (o.MaxAnswersAtOnce > 0 && answering_ >= o.MaxAnswersAtOnce) {
      page(503);
    } else {
      planBody(o, req, range, connection, plan, headers);
      // Counted until its body is sent (see serveConnection).
      if (plan.bodyAnswer) ++answering_;
    }

    if (plan.status == 503 && !o.RetryAfter.empty())
      headers.push_back("Retry-After: " + o.RetryAfter);
    if (plan.closeAfter) headers.push_back("Connection: close");
    for (const auto& h : o.ExtraHeaders) headers.push_back(h);
    plan.head = fmt::format("HTTP/1.1 {} {}\r\n", plan.status,
                            o.Reason.empty() ? standardReason(plan.status) : o.Reason);
    for (const auto& h : headers) {
      plan.head += h;
      plan.head += "\r\n";
    }
    plan.head += "\r\n";

    const std::string* ifRange = req.header("If-Range");
    plan.sent = std::make_shared<std::atomic<std::int64_t>>(0);
    requests_.push_back(
        {RecordedRequest{connection, req.method, req.target,
                         range ? std::optional(*range) : std::nullopt, req.headers, plan.status,
                         arrival, 0, ifRange ? std::optional(*ifRange) : std::nullopt},
         plan.sent});
    return plan;
  }

  // The total length a Content-Range names: DeclaredTotal when set, else the
  // current body's size. Called with mu_ held.
  std::int64_t currentTotal(const FaultOptions& o) const {
    return o.DeclaredTotal >= 0 ? o.DeclaredTotal : static_cast<std::int64_t>(body_->size());
  }

  // Fills plan and headers for an answer from the body: 200, 206 or 416.
  // Called with mu_ held.
  void planBody(const FaultOptions& o, const httpRequest& req, const std::string* range,
                std::int64_t connection, answerPlan& plan, std::vector<std::string>& headers) {
    const std::int64_t size = static_cast<std::int64_t>(body_->size());
    const bool ranges = o.Framing == BodyFraming::kContentLength && !o.IgnoreRange;
    // A failed If-Range makes the Range header as good as absent; with
    // validators of its own for every answer, If-Range is not consulted.
    const std::string* ifRange = req.header("If-Range");
    const bool rangeStands =
        o.ValidatorsPerAnswer || ifRange == nullptr || ifRangeMatches(*ifRange, o);
    byteRange r = ranges && rangeStands ? parseRange(range, size) : byteRange{};

    if (r.kind == byteRange::kUnsatisfiable) {
      plan.status = 416;
      plan.smallBody = errorPage(416);
      headers.push_back("Content-Type: text/html");
      headers.push_back(fmt::format("Content-Length: {}", plan.smallBody.size()));
      headers.push_back(fmt::format("Content-Range: bytes */{}", currentTotal(o)));
      return;
    }

    const bool partial = r.kind == byteRange::kSatisfiable;
    const std::int64_t serial = ++answerSerial_;
    plan.status = partial ? 206 : 200;
    plan.bodyAnswer = true;
    plan.body = body_;
    plan.framing = partial && o.ChunkedPartial ? BodyFraming::kChunked : o.Framing;
    const std::int64_t parityRate =
        connection % 2 == 1 ? o.SlowConnectionRate : o.FastConnectionRate;
    plan.rate = parityRate > 0 ? parityRate : o.RateLimit;
    if (connection > 1 && o.LaterConnectionRate > 0) plan.rate = o.LaterConnectionRate;
    plan.dropWithReset = o.DropWithReset;
    plan.first = 0;
    plan.last = size - 1;
    if (partial) {
      // Clamped first, so that a shift of any size cannot overflow.
      const std::int64_t shift = std::clamp(o.RangeOffsetShift, -size, size);
      plan.first = std::clamp(r.first + shift, std::int64_t{0}, size - 1);
      plan.last = std::max(r.last, plan.first);
    }
    const std::int64_t rangeLength = plan.last - plan.first + 1;
    if (partial && o.OverrunBytes > 0) {
      std::int64_t fromBody = std::min(o.OverrunBytes, size - 1 - plan.last);
      plan.last += fromBody;
      plan.zeros = o.OverrunBytes - fromBody;
    }

    headers.push_back("Content-Type: application/octet-stream");
    if (ranges) headers.push_back("Accept-Ranges: bytes");
    switch (plan.framing) {
      case BodyFraming::kContentLength:
        if (partial && o.OverrunBytes > 0 && !o.OverrunDeclared) {
          headers.push_back(fmt::format("Content-Length: {}", rangeLength));
          plan.closeAfter = true;
        } else {
          headers.push_back(fmt::format("Content-Length: {}", plan.payloadSize()));
        }
        break;
      case BodyFraming::kChunked: headers.push_back("Transfer-Encoding: chunked"); break;
      case BodyFraming::kUntilClose: plan.closeAfter = true; break;
    }
    if (partial) {
      const std::int64_t named =
          o.ContentRangeShort > 0 ? std::min(o.ContentRangeShort, rangeLength) : rangeLength;
      const std::int64_t total = currentTotal(o) + (o.TotalPerAnswer ? serial : 0);
      headers.push_back(
          fmt::format("Content-Range: bytes {}-{}/{}", plan.first, plan.first + named - 1, total));
    }
    if (o.ValidatorsPerAnswer) {
      headers.push_back(fmt::format("ETag: \"v{}\"", serial));
      headers.push_back("Last-Modified: " + answerDate(serial));
    } else {
      if (!o.ETag.empty()) headers.push_back("ETag: " + o.ETag);
      if (!o.LastModified.empty()) headers.push_back("Last-Modified: " + o.LastModified);
    }
    if (o.ContentDisposition) headers.push_back("Content-Disposition: " + *o.ContentDisposition);
    if (o.ReprDigest != DigestField::kNone) {
      headers.push_back("Repr-Digest: " + sha256Field(*body_, o.ReprDigest == DigestField::kRight));
    }
    if (o.ContentDigest != DigestField::kNone) {
      const bool wrong = o.ContentDigest == DigestField::kWrong ||
                         (partial && ++wrongDigestAnswers_ <= o.WrongContentDigests);
      headers.push_back("Content-Digest: " + sha256Field(std::string_view(*body_).substr(
                                                             static_cast<std::size_t>(plan.first),
                                                             static_cast<std::size_t>(rangeLength)),
                                                         !wrong));
    }

    if (req.method != "GET") return;
    const std::int64_t payload = plan.payloadSize();
    if (range != nullptr && ++rangedBodyAnswers_ <= o.StallRangedAnswers &&
        o.StallAfterBytes >= 0) {
      plan.stallAt = std::min(o.StallAfterBytes, payload);
    }
    std::int64_t answer = ++answerCount_;
    if (o.DropLimit >= 0 && answer > o.DropLimit) return;
    if (o.DropAfterBytes >= 0) {
      if (o.DropAfterBytes < payload) plan.dropAt = o.DropAfterBytes;
    } else if (o.DropProbability > 0 && payload > 0) {
      if (std::bernoulli_distribution(std::min(o.DropProbability, 1.0))(rng_)) {
        plan.dropAt = std::uniform_int_distribution<std::int64_t>(0, payload - 1)(rng_);
      }
    }
  }

  // Swaps in a new version of the file: body and validators at once, and no
  // replacement left pending. Called with mu_ held.
  void replaceLocked(std::string body, std::string etag, std::string lastModified) {
    body_ = std::make_shared<const std::string>(std::move(body));
    auto next = std::make_shared<FaultOptions>(*options_);
    next->ETag = std::move(etag);
    next->LastModified = std::move(lastModified);
    next->ReplaceAfterBytes = -1;
    next->ReplacementBody.clear();
    next->ReplacementETag.clear();
    next->ReplacementLastModified.clear();
    options_ = std::move(next);
  }

  // A record and the counter its answer's sender updates; the counter is
  // shared so that ClearRecords never leaves a sender writing freed memory.
  struct requestRecord {
    RecordedRequest request;
    std::shared_ptr<std::atomic<std::int64_t>> sent;
  };

  std::uint16_t port_ = 0;
  core::File listener_;
  core::File wake_;

  // Guards the options, the body, the RNG, the records and the numberings and
  // counts below.
  mutable std::mutex mu_;
  std::shared_ptr<const FaultOptions> options_;
  std::shared_ptr<const std::string> body_;
  std::mt19937_64 rng_;
  std::vector<requestRecord> requests_;
  std::int64_t requestCount_ = 0;
  std::int64_t answerCount_ = 0;
  // Body answers over the server's life (ValidatorsPerAnswer, TotalPerAnswer).
  std::int64_t answerSerial_ = 0;
  // Answers of the body being sent now (see MaxAnswersAtOnce); guarded by
  // mu_.
  int answering_ = 0;
  // Since the last SetOptions or ClearRecords: body answers to ranged GETs
  // (StallRangedAnswers) and connections held silent (SilentConnections).
  std::int64_t rangedBodyAnswers_ = 0;
  std::int64_t silentConnections_ = 0;
  // 206 answers given a Content-Digest, for WrongContentDigests.
  std::int64_t wrongDigestAnswers_ = 0;
  std::atomic<std::int64_t> connectionCount_{0};
  // Body bytes sent since the start or ClearRecords, and since the last
  // SetOptions (for ReplaceAfterBytes); see sentCounter for the order.
  std::atomic<std::int64_t> totalSent_{0};
  std::atomic<std::int64_t> sentSinceOptions_{0};

  // Touched only by the acceptor thread (and by nobody once it has joined).
  std::list<worker> workers_;
  // Started last in the constructor, joined first in the destructor.
  std::jthread acceptor_;
};

FaultServer::FaultServer(std::string body, FaultOptions options)
    : impl_(std::make_unique<Impl>(std::move(body), std::move(options))) {}

FaultServer::~FaultServer() = default;

std::uint16_t FaultServer::Port() const noexcept { return impl_->port(); }

std::string FaultServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port(), path);
}

FaultOptions FaultServer::Options() const { return impl_->options(); }
void FaultServer::SetOptions(FaultOptions options) { impl_->setOptions(std::move(options)); }
std::shared_ptr<const std::string> FaultServer::Body() const { return impl_->body(); }
void FaultServer::SetBody(std::string body) { impl_->setBody(std::move(body)); }
void FaultServer::ReplaceBody(std::string body, std::string etag, std::string lastModified) {
  impl_->replaceBody(std::move(body), std::move(etag), std::move(lastModified));
}
std::int64_t FaultServer::BodyBytesSent() const noexcept { return impl_->bodyBytesSent(); }
std::vector<RecordedRequest> FaultServer::Requests() const { return impl_->requests(); }
std::int64_t FaultServer::ConnectionCount() const noexcept { return impl_->connectionCount(); }
void FaultServer::ClearRecords() { impl_->clearRecords(); }

std::string GzipMember(std::string_view data) {
  auto crc32 = [](std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (char c : bytes) {
      crc ^= static_cast<unsigned char>(c);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
  };
  auto appendLe = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xffu);
  };
  // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  constexpr std::size_t kMaxStored = 65535;
  std::string_view rest = data;
  do {
    const std::string_view block = rest.substr(0, kMaxStored);
    rest.remove_prefix(block.size());
    out += static_cast<char>(rest.empty() ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    const auto len = static_cast<std::uint32_t>(block.size());
    appendLe(out, len, 2);
    appendLe(out, ~len & 0xffffu, 2);
    out += block;
  } while (!rest.empty());
  appendLe(out, crc32(data), 4);
  appendLe(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

std::string Inverted(std::string_view body) {
  std::string out(body);
  for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
  return out;
}

}  // namespace testsupport
