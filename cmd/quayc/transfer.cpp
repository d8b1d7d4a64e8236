#include "cmd/quayc/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quayc {

namespace {
// The largest refused answer body read to keep its connection.
constexpr std::size_t kDrainLimit = 64 << 10;
}  // namespace

Transfer::Transfer(const std::string& url, const CurlShare& share)
    : url_(url), easy_(NewRequest(url, share, errbuf_)) {
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
}

Transfer::Result Transfer::Get(const std::string& range, Handler& handler, std::stop_token stop,
                               const std::string& ifRange) {
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  headers_.reset();
  if (!range.empty() && !ifRange.empty()) {
    headers_.reset(curl_slist_append(nullptr, ("If-Range: " + ifRange).c_str()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
  head_ = ResponseHead();
  handler_ = &handler;
  stop_ = std::move(stop);
  decided_ = false;
  taken_ = false;
  draining_ = false;
  drained_ = 0;
  errbuf_[0] = '\0';

  Result r;
  {
    // A stop request shuts the sockets down, which wakes a transfer that
    // waits for bytes at once.
    std::stop_callback wake(stop_, [this] { shutDown(); });
    r.Code = curl_easy_perform(c);
  }
  if (r.Code != CURLE_OK) {
    r.Err = RedirectRefused(c, url_, r.Code);
    if (!r.Err) r.Err = TransferError(r.Code, errbuf_);
  }
  r.HeadSeen = decided_;
  r.HeadTaken = taken_;
  handler_ = nullptr;
  return r;
}

std::string Transfer::EffectiveUrl() const {
  char* url = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

std::size_t Transfer::headerCallback(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t bytes = size * n;
  // After the final head only trailers can follow; they change nothing.
  if (t->decided_) return bytes;
  const ResponseHead::Line line = t->head_.Feed(std::string_view(p, bytes));
  if (line == ResponseHead::Line::kStatus) {
    // rapt and libcurl agree on the status: the one libcurl read.
    long code = 0;
    if (curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      t->head_.SetStatus(code);
  }
  if (line != ResponseHead::Line::kEnd || !t->head_.FinalEnd()) return bytes;
  t->decided_ = true;
  t->taken_ = t->handler_->OnHead(t->head_);
  if (t->taken_) return bytes;
  // An error page of a declared small size (a 503 that asks to come back
  // later, say) is read and dropped: aborting would close a connection the
  // worker is about to use again. Anything else is not read at all.
  if (t->head_.Status() >= 400) {
    auto declared = DeclaredLength(t->head_);
    if (declared && *declared <= static_cast<std::int64_t>(kDrainLimit)) {
      t->draining_ = true;
      return bytes;
    }
  }
  return 0;  // 0 aborts
}

std::size_t Transfer::writeCallback(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t bytes = size * n;
  if (!t->taken_) {
    if (!t->draining_ || (t->drained_ += bytes) > kDrainLimit) return 0;
    return bytes;
  }
  return t->handler_->OnBody(std::string_view(p, bytes)) ? bytes : 0;
}

curl_socket_t Transfer::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  std::lock_guard lock(t->socketsMu_);
  t->sockets_.push_back(fd);
  return fd;
}

int Transfer::closeSocket(void* self, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(self);
  std::lock_guard lock(t->socketsMu_);
  std::erase(t->sockets_, fd);
  return ::close(fd);
}

void Transfer::shutDown() {
  std::lock_guard lock(socketsMu_);
  for (curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

int Transfer::progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->stop_.stop_requested() ? 1 : 0;
}

}  // namespace quayc
