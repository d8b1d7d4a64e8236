#include "cmd/quayc/transfer/curl_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cmd/quayc/transfer/socket_peer.h"

namespace transfer {

namespace {
using Clock = std::chrono::steady_clock;
// The largest refused answer body read to keep its connection.
constexpr std::size_t kDrainLimit = 64 << 10;
// The longest wait for the sockets between libcurl's calls, and so the
// longest time between two looks of the stall watch: a sixth of its
// shortest limit (0.3 s), so a stall is seen within that of its limit;
// libcurl's own timers (connect, low speed), the end of a wait for the
// rate limit and a stop request end it sooner.
constexpr int kPollMillis = 50;
}  // namespace

CurlTransfer::CurlTransfer(const std::string& url, const CurlShare& share,
                           const RequestSettings& settings)
    : url_(url),
      headers_(settings.Headers),
      limit_(settings.Limit),
      stats_(settings.Stats),
      multi_(curl_multi_init()),
      easy_(NewRequest(url, share, errbuf_, settings.Limits)) {
  if (!multi_) std::abort();  // out of memory
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &CurlTransfer::prereqCallback);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &CurlTransfer::sockoptCallback);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
  // Every request says who is asking; a user's User-Agent goes out with the
  // other headers instead.
  if (!settings.UserAgent.empty() &&
      std::none_of(headers_.begin(), headers_.end(),
                   [](const Header& h) { return http::LowerAscii(h.Name) == "user-agent"; })) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings.UserAgent.c_str());
  }
  // Under a limit libcurl reads at most what the bucket holds at a time,
  // so the one chunk that may run it into debt stays small.
  if (limit_) {
    curl_easy_setopt(
        c, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::clamp<std::int64_t>(limit_->Capacity(), 1024, kBufferSize)));
  }
}

// The easy handle is never left in the multi handle between requests, so
// either may go first.
CurlTransfer::~CurlTransfer() = default;

Transfer::Result CurlTransfer::Get(const Request& request, Handler& handler, std::stop_token stop) {
  handler_ = &handler;
  // A request named later asks for no range until then.
  range_ = request.Ready ? std::string() : request.Range;
  ifRange_ = request.Ready ? std::string() : request.IfRange;
  ready_ = request.Ready ? &request.Ready : nullptr;
  connected_ = request.Connected ? &request.Connected : nullptr;
  sockets_.clear();
  watch_ = request.Stall;
  stalled_ = false;
  Result r;
  // Each request of a redirect chain is made here, one after the other,
  // with the headers its origin may see.
  std::string url = url_;
  for (int redirects = 0;; ++redirects) {
    prepare(url);
    r.Code = run(stop);
    count();
    if (!redirectReady_ || stop.stop_requested()) break;
    if (redirects == kMaxRedirects) {
      r.Code = CURLE_TOO_MANY_REDIRECTS;
      r.Err = TooManyRedirects();
      break;
    }
    Redirect next = RedirectTarget(url, head_.Single("location").value_or(""), url_);
    if (next.Err) {
      r.Code = CURLE_UNSUPPORTED_PROTOCOL;
      r.Err = std::move(next.Err);
      break;
    }
    url = std::move(next.Url);
  }
  if (r.Code != CURLE_OK && !r.Err) r.Err = TransferError(r.Code, errbuf_);
  // The run may have to say where trusted roots are named.
  if (stats_ && r.Code == CURLE_PEER_FAILED_VERIFICATION) stats_->CertificateRefused();
  r.HeadSeen = decided_ && !redirectReady_;
  r.HeadTaken = taken_;
  r.Stalled = stalled_;
  handler_ = nullptr;
  ready_ = nullptr;
  connected_ = nullptr;
  watch_ = nullptr;
  return r;
}

void CurlTransfer::tellConnected() {
  // libcurl 7.88 reports the connect time only once TLS is done too, so the
  // sockets it opened are asked themselves: one with a peer is connected.
  const bool connected = std::any_of(sockets_.begin(), sockets_.end(), HasPeer);
  if (!connected) return;
  const std::function<void()>* tell = std::exchange(connected_, nullptr);
  (*tell)();
}

void CurlTransfer::prepare(const std::string& url) {
  hopUrl_ = url;
  curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
  setHeaders(url);
  head_ = http::ResponseHead();
  headReady_ = redirectReady_ = decided_ = taken_ = false;
  paused_ = ratePaused_ = waitSaid_ = refused_ = draining_ = false;
  drained_ = 0;
  answering_ = false;
  errbuf_[0] = '\0';
}

void CurlTransfer::setHeaders(const std::string& url) {
  // Credentials go only to the origin the chain started at.
  std::vector<std::string> lines = HeaderLines(headers_, SameOrigin(url_, url));
  // Range goes out as a header line of its own rather than through
  // CURLOPT_RANGE, which libcurl reads before it connects: a request named
  // once its connection is ready could not set it in time.
  if (!range_.empty()) {
    lines.push_back("Range: bytes=" + range_);
    if (!ifRange_.empty()) lines.push_back("If-Range: " + ifRange_);
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) std::abort();  // out of memory
    list = longer;
  }
  headerList_.reset(list);
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headerList_.get());
}

CURLcode CurlTransfer::run(const std::stop_token& stop) {
  CURLM* m = multi_.get();
  if (curl_multi_add_handle(m, easy_.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  bool finished = false;  // libcurl reported the request done
  if (watch_ != nullptr) watch_->Began(Clock::now());
  std::uint64_t seen = arrivals_;
  {
    // A stop request wakes the wait for the sockets at once, a wait for the
    // rate limit's share included.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (connected_ != nullptr) tellConnected();
      const bool arrived = arrivals_ != seen;
      if (arrived && watch_ != nullptr) watch_->Arrived(Clock::now());
      seen = arrivals_;
      if ((headReady_ || redirectReady_) && !decided_) decide();
      if (auto result = done()) {
        code = *result;
        finished = true;
        break;
      }
      if (refused_) {
        code = CURLE_WRITE_ERROR;
        break;
      }
      if (stop.stop_requested()) break;
      // Nothing came since the last look: the watch may give the request
      // up, which closes its connection below. A body held back for the
      // rate limit is not the connection's silence.
      if (!arrived && !ratePaused_ && watch_ != nullptr && watch_->Stalled(Clock::now())) {
        stalled_ = true;
        code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      int wait = kPollMillis;
      if (ratePaused_) {
        const std::chrono::microseconds left = limit_->Wait();
        if (left.count() == 0) {
          ratePaused_ = waitSaid_ = false;
          // The quiet starts again from here.
          if (watch_ != nullptr) watch_->Began(Clock::now());
          // Delivers the chunk libcurl kept back, which may pause the body
          // again; the next round reads on.
          curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
          continue;
        }
        // What the handler gathered is written while the body waits.
        if (taken_ && !waitSaid_) handler_->OnWait();
        waitSaid_ = true;
        // Whole milliseconds, rounded up, so the wait never ends early.
        wait = static_cast<int>(std::min<std::int64_t>(kPollMillis, (left.count() + 999) / 1000));
      }
      curl_multi_poll(m, nullptr, 0, wait, nullptr);
    }
  }
  // Removing a request under way closes its connection: a refused, stopped
  // or stalled answer is never read on. Of an HTTP/2 connection libcurl
  // would reset only the stream and keep the connection, and the server
  // would go on sending for a round trip (as much as the stream's window
  // lets it, up to 32 MiB), all of it read and dropped; closing stops it at
  // once, at the cost of a new connection for the next request.
  const bool premature = !finished;
  if (premature) curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_multi_remove_handle(m, easy_.get());
  if (premature) curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 0L);
  if (watch_ != nullptr) watch_->Ended();
  return code;
}

void CurlTransfer::decide() {
  decided_ = true;
  // A redirect's head is for the transfer alone: the chain goes on.
  taken_ = !redirectReady_ && handler_->OnHead(head_);
  if (!taken_) {
    // A redirect, or an error page of a declared small size (a 503 that asks
    // to come back later, say), is read and dropped: aborting would close a
    // connection the worker is about to use again. Anything else is not
    // read at all.
    const std::optional<std::int64_t> declared = head_.Length().Declared;
    draining_ = (redirectReady_ || head_.Status() >= 400) && declared &&
                *declared <= static_cast<std::int64_t>(kDrainLimit);
    if (!draining_) {
      refused_ = true;
      return;
    }
  }
  if (paused_) {
    paused_ = false;
    // Delivers what libcurl kept back, through the write callback, before
    // it returns.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
}

std::optional<CURLcode> CurlTransfer::done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return std::nullopt;
}

void CurlTransfer::count() {
  if (!stats_) return;
  CURL* c = easy_.get();
  long requestBytes = 0;
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestBytes);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  stats_->Connected(connects);
  // A request that never left (no connection, a scheme refused) is none.
  if (requestBytes > 0) stats_->Sent();
  if (decided_) {
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    using Http = report::RunStats::Http;
    switch (version) {
      case CURL_HTTP_VERSION_1_0: stats_->Answered(Http::k1_0); break;
      case CURL_HTTP_VERSION_1_1: stats_->Answered(Http::k1_1); break;
      case CURL_HTTP_VERSION_2_0: stats_->Answered(Http::k2); break;
      case CURL_HTTP_VERSION_3: stats_->Answered(Http::k3); break;
      default: break;
    }
  }
}

std::string CurlTransfer::EffectiveUrl() const {
  char* url = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

std::size_t CurlTransfer::headerCallback(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  std::size_t bytes = size * n;
  ++t->arrivals_;
  if (!t->answering_) {
    t->answering_ = true;
    t->roundTrip_ = Clock::now() - t->sentAt_;
  }
  // After the final head only trailers can follow; they change nothing.
  if (t->headReady_ || t->redirectReady_) return bytes;
  const http::ResponseHead::Line line = t->head_.Feed(std::string_view(p, bytes));
  if (line == http::ResponseHead::Line::kStatus) {
    // rapt and libcurl agree on the status: the one libcurl read.
    long code = 0;
    if (curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      t->head_.SetStatus(code);
  }
  if (line == http::ResponseHead::Line::kEnd) {
    // Anything but a 1xx ends this request's heads: the final one, or a
    // redirect this transfer follows itself.
    if (t->head_.FinalEnd()) {
      t->headReady_ = true;
    } else if (t->head_.Status() >= 300) {
      t->redirectReady_ = true;
    }
  }
  return bytes;
}

std::size_t CurlTransfer::writeCallback(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  std::size_t bytes = size * n;
  ++t->arrivals_;
  if (!t->decided_) {
    // The head is decided between libcurl's calls; libcurl keeps these
    // bytes and hands them over again once the transfer is resumed.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Every byte received counts against the run's limit; one that finds the
  // bucket empty waits in libcurl, and its connection is read no further,
  // until the transfer's loop resumes it.
  if (t->limit_ && !t->limit_->Take(static_cast<std::int64_t>(bytes))) {
    t->ratePaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->taken_) {
    if (t->draining_ && (t->drained_ += bytes) <= kDrainLimit) return bytes;
    return t->refuse();
  }
  if (t->stats_) t->stats_->FirstByte();
  if (t->handler_->OnBody(std::string_view(p, bytes))) return bytes;
  return t->refuse();
}

std::size_t CurlTransfer::refuse() {
  // Paused rather than failed: a write error would end the request inside
  // libcurl, which would keep an HTTP/2 connection for the next request
  // and reset only the stream; the loop ends the request itself instead,
  // closing the connection (see run).
  refused_ = true;
  return CURL_WRITEFUNC_PAUSE;
}

int CurlTransfer::sockoptCallback(void* self, curl_socket_t fd, curlsocktype purpose) {
  // Only noted, for tellConnected; libcurl goes on to connect it.
  auto* t = static_cast<CurlTransfer*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN && t->connected_ != nullptr) t->sockets_.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int CurlTransfer::prereqCallback(void* self, char*, char*, int, int) {
  auto* t = static_cast<CurlTransfer*>(self);
  // Called for every request of a chain, once its connection is made or
  // reused. A request named later is named now: libcurl offers no other
  // point between a connection made and its request sent, so Ready may
  // wait here (stop-aware) while the connection stands by. It only copies
  // out what another thread decided; nothing here calls into libcurl but
  // to set the header lines, which libcurl reads after this returns.
  if (t->ready_ == nullptr) {
    t->sentAt_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
  Request request;
  const bool named = (*t->ready_)(request);
  t->ready_ = nullptr;
  if (!named) return CURL_PREREQFUNC_ABORT;  // closes the connection unused
  t->range_ = request.Range;
  t->ifRange_ = request.IfRange;
  t->setHeaders(t->hopUrl_);
  // The request leaves now, after the wait for its name.
  t->sentAt_ = Clock::now();
  // The wait for the name was not the connection's silence.
  if (t->watch_ != nullptr) t->watch_->Began(t->sentAt_);
  return CURL_PREREQFUNC_OK;
}

TransferFactory CurlTransfers(std::string url, RequestSettings settings) {
  // Transfers keep a reference to the share handle; the factory and every
  // copy of it keep the handle alive, and the Downloader keeps the factory
  // for as long as its transfers live.
  auto share = std::make_shared<CurlShare>();
  return
      [url = std::move(url), share, settings = std::move(settings)]() -> std::unique_ptr<Transfer> {
        return std::make_unique<CurlTransfer>(url, *share, settings);
      };
}

}  // namespace transfer
