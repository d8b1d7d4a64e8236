// Transfer: the libcurl glue of one worker. It owns one easy handle for the
// worker's whole life, so a follow-up request goes out on the connection the
// last one left open. What to do with an answer is the Handler's business.
// A Transfer belongs to one thread.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quayc/curl_handle.h"
#include "cmd/quayc/http_client.h"
#include "cmd/quayc/response_head.h"
#include "util/core/error.h"

namespace quayc {

class Transfer {
 public:
  // Decides on an answer and takes its body. Called on the transfer's thread
  // from inside libcurl's callbacks.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The head of the final answer is in (redirects and 1xx are behind).
    // False refuses it: nothing of its body is read.
    virtual bool OnHead(const ResponseHead& head) = 0;
    // The next bytes of the accepted body, in order. False ends the transfer.
    virtual bool OnBody(std::string_view bytes) = 0;
  };

  struct Result {
    CURLcode Code = CURLE_OK;
    // libcurl's text for Code, control characters escaped; none on success.
    core::Error Err;
    // A final head arrived and OnHead took it.
    bool HeadTaken = false;
    // A final head arrived (taken or not).
    bool HeadSeen = false;
  };

  Transfer(const std::string& url, const CurlShare& share);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // One GET. range is the Range header's value without "bytes=" ("0-99",
  // "100-"), or empty for none. stop is checked from libcurl's progress
  // callback, so a stop request ends the transfer within about a second
  // even when no byte moves.
  // ifRange, when not empty with a range, is sent as If-Range (an ETag or
  // a date): a server whose file is no longer that version answers with the
  // whole new file instead of a piece of it.
  Result Get(const std::string& range, Handler& handler, std::stop_token stop,
             const std::string& ifRange = {});

  // The URL of the last request of the chain (after redirects); valid from
  // OnHead on.
  std::string EffectiveUrl() const;

 private:
  static std::size_t headerCallback(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t writeCallback(char* p, std::size_t size, std::size_t n, void* self);
  static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* self, curl_socket_t fd);
  // Shuts the sockets of this transfer down, so a transfer waiting for bytes
  // ends now rather than at libcurl's next progress call (about a second
  // when nothing arrives). Called from the thread that requests the stop.
  void shutDown();

  const std::string url_;  // where every chain of this transfer starts
  char errbuf_[CURL_ERROR_SIZE] = {};
  // The sockets libcurl opened for this transfer. Guarded by socketsMu_,
  // which the close callback also takes, so a stop never shuts down a
  // descriptor that was closed and reused. Declared before easy_, so they
  // outlive the handle, whose cleanup closes its sockets through them.
  std::mutex socketsMu_;
  std::vector<curl_socket_t> sockets_;
  CurlEasy easy_;
  // State of the request under way; only the transfer's thread touches it.
  ResponseHead head_;
  Handler* handler_ = nullptr;
  std::stop_token stop_;
  bool decided_ = false;
  bool taken_ = false;
  // A refused error answer whose small body is read and dropped, so the
  // connection stays open for the worker's next request; bytes dropped.
  bool draining_ = false;
  std::size_t drained_ = 0;
  // The request's extra header lines; kept until the next request.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr,
                                                                       &curl_slist_free_all};
};

}  // namespace quayc
