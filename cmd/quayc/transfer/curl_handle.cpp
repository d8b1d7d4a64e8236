#include "cmd/quayc/transfer/curl_handle.h"

#include <cstdlib>

namespace transfer {

void EnsureCurlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

CurlShare::CurlShare() {
  EnsureCurlGlobalInit();
  share_ = curl_share_init();
  if (share_ == nullptr) std::abort();  // out of memory at start-up
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lockCallback);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlockCallback);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not shared: libcurl does not support one connection
  // cache used by several threads at once. A resumed TLS session keeps the
  // handshake of every later connection short.
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

void CurlShare::lockCallback(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlShare::unlockCallback(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

}  // namespace transfer
