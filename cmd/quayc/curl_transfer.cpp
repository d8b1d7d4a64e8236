#include "cmd/quayc/curl_transfer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cmd/quayc/http_client.h"

namespace quayc {

namespace {
// The largest refused answer body read to keep its connection.
constexpr std::size_t kDrainLimit = 64 << 10;
// The longest wait for the sockets between libcurl's calls; libcurl's own
// timers (connect, low speed) and a stop request end it sooner.
constexpr int kPollMillis = 1000;
}  // namespace

CurlTransfer::CurlTransfer(const std::string& url, const CurlShare& share,
                           const RequestSettings& settings)
    : url_(url),
      headers_(settings.Headers),
      limit_(settings.Limit),
      stats_(settings.Stats),
      multi_(curl_multi_init()),
      easy_(NewRequest(url, share, errbuf_)) {
  if (!multi_) std::abort();  // out of memory
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // A user's User-Agent goes out with the other headers, in place of rapt's.
  if (std::any_of(headers_.begin(), headers_.end(),
                  [](const Header& h) { return LowerAscii(h.Name) == "user-agent"; })) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, nullptr);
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
  Result r;
  // Each request of a redirect chain is made here, one after the other,
  // with the headers its origin may see.
  std::string url = url_;
  for (int redirects = 0;; ++redirects) {
    prepare(url, request);
    r.Code = run(stop);
    count();
    if (!redirectReady_ || stop.stop_requested()) break;
    if (redirects == kMaxRedirects) {
      r.Code = CURLE_TOO_MANY_REDIRECTS;
      r.Err = TooManyRedirects();
      break;
    }
    Redirect next = RedirectTarget(url, head_.Field("location").value_or(""), url_);
    if (next.Err) {
      r.Code = CURLE_UNSUPPORTED_PROTOCOL;
      r.Err = std::move(next.Err);
      break;
    }
    url = std::move(next.Url);
  }
  if (r.Code != CURLE_OK && !r.Err) r.Err = TransferError(r.Code, errbuf_);
  r.HeadSeen = decided_ && !redirectReady_;
  r.HeadTaken = taken_;
  handler_ = nullptr;
  return r;
}

void CurlTransfer::prepare(const std::string& url, const Request& request) {
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RANGE, request.Range.empty() ? nullptr : request.Range.c_str());
  // Credentials go only to the origin the chain started at.
  std::vector<std::string> lines = HeaderLines(headers_, SameOrigin(url_, url));
  if (!request.Range.empty() && !request.IfRange.empty()) {
    lines.push_back("If-Range: " + request.IfRange);
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) std::abort();  // out of memory
    list = longer;
  }
  headerList_.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList_.get());
  head_ = ResponseHead();
  headReady_ = redirectReady_ = decided_ = taken_ = false;
  paused_ = ratePaused_ = waitSaid_ = refused_ = draining_ = false;
  drained_ = 0;
  errbuf_[0] = '\0';
}

CURLcode CurlTransfer::run(const std::stop_token& stop) {
  CURLM* m = multi_.get();
  if (curl_multi_add_handle(m, easy_.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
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
      if ((headReady_ || redirectReady_) && !decided_) decide();
      if (auto result = done()) {
        code = *result;
        break;
      }
      if (refused_) {
        code = CURLE_WRITE_ERROR;
        break;
      }
      if (stop.stop_requested()) break;
      int wait = kPollMillis;
      if (ratePaused_) {
        const std::chrono::microseconds left = limit_->Wait();
        if (left.count() == 0) {
          ratePaused_ = waitSaid_ = false;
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
  // Removing a request under way closes its connection: a refused or
  // stopped answer is never read on.
  curl_multi_remove_handle(m, easy_.get());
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
    auto declared = DeclaredLength(head_);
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
    stats_->Answered(version);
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
  // After the final head only trailers can follow; they change nothing.
  if (t->headReady_ || t->redirectReady_) return bytes;
  const ResponseHead::Line line = t->head_.Feed(std::string_view(p, bytes));
  if (line == ResponseHead::Line::kStatus) {
    // rapt and libcurl agree on the status: the one libcurl read.
    long code = 0;
    if (curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      t->head_.SetStatus(code);
  }
  if (line == ResponseHead::Line::kEnd) {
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
    if (!t->draining_ || (t->drained_ += bytes) > kDrainLimit) return 0;
    return bytes;
  }
  if (t->stats_) t->stats_->FirstByte();
  if (t->handler_->OnBody(std::string_view(p, bytes))) return bytes;
  t->refused_ = true;
  return 0;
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

}  // namespace quayc
