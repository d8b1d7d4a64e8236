// Move-only RAII owners of libcurl handles: CurlEasy (CURL*), CurlMulti
// (CURLM*), CurlShare (CURLSH*, with its own locks so several threads may use
// it), CurlSlist (curl_slist*) and CurlUrl (CURLU*). An easy or multi handle
// belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace transfer {

// Runs curl_global_init once per process, before the first handle is made.
void EnsureCurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A share handle carrying DNS answers and TLS sessions between the easy
// handles of a run, so later connections resume their TLS sessions.
// Thread-safe: libcurl takes the per-data-kind mutexes below around each use.
class CurlShare {
 public:
  CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  ~CurlShare();

  CURLSH* get() const noexcept { return share_; }

 private:
  static void lockCallback(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockCallback(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  // One mutex per curl_lock_data kind; libcurl never holds two at once.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace transfer
