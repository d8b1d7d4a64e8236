// CurlTransfer: the libcurl glue of one worker, a Transfer over one easy
// handle kept for the worker's whole life in a multi handle of its own, so a
// follow-up request goes out on the connection the last one left open. The
// multi handle lets the transfer's thread hand each head to its handler
// between libcurl's calls rather than from inside a callback, ask the stall
// watch while nothing arrives, and wake at once on a stop request. Belongs
// to one thread; only a stop request comes from another.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quayc/curl_handle.h"
#include "cmd/quayc/http_client.h"
#include "cmd/quayc/response_head.h"
#include "cmd/quayc/transfer.h"

namespace quayc {

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(const std::string& url, const CurlShare& share, const ConnectionLimits& limits = {});
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer() override;

  Result Get(const Request& request, Handler& handler, std::stop_token stop) override;
  std::string EffectiveUrl() const override;

 private:
  static std::size_t headerCallback(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t writeCallback(char* p, std::size_t size, std::size_t n, void* self);
  static int prereqCallback(void* self, char* remoteIp, char* localIp, int remotePort,
                            int localPort);
  static int sockoptCallback(void* self, curl_socket_t fd, curlsocktype purpose);
  // The request's own header lines: its Range and If-Range.
  void setHeaders(const Request& request);
  // Runs the request until it ends, is refused or is stopped.
  CURLcode run(const std::stop_token& stop);
  // Hands the final head to the handler and lets the body flow (or not).
  void decide();
  // Tells Request::Connected once libcurl reports the connection made.
  void tellConnected();
  // The result of the request once libcurl reports it done.
  std::optional<CURLcode> done();

  const std::string url_;  // where every chain of this transfer starts
  char errbuf_[CURL_ERROR_SIZE] = {};
  CurlMulti multi_;
  CurlEasy easy_;
  // State of the request under way; only the transfer's thread touches it.
  ResponseHead head_;
  Handler* handler_ = nullptr;
  bool headReady_ = false;  // the final head is in, not yet handed on
  bool decided_ = false;    // the handler has seen it
  bool taken_ = false;      // and took it
  bool paused_ = false;     // body bytes wait in libcurl for the decision
  bool refused_ = false;    // end the request: the head or a body chunk was refused
  // A refused error answer whose small body is read and dropped, so the
  // connection stays open for the worker's next request; bytes dropped.
  bool draining_ = false;
  std::size_t drained_ = 0;
  // A request named only once its connection is ready (Request::Ready);
  // null once it is named.
  const std::function<bool(Request&)>* ready_ = nullptr;
  // Told once the connection is made (Request::Connected); null after.
  const std::function<void()>* connected_ = nullptr;
  // The sockets libcurl opened for the request while connected_ waits.
  std::vector<curl_socket_t> sockets_;
  Watch* watch_ = nullptr;
  // Callbacks that brought bytes, so the loop can tell the watch.
  std::uint64_t arrivals_ = 0;
  bool stalled_ = false;  // the watch gave the request up
  // The request's extra header lines; kept until the next request.
  CurlSlist headers_;
};

// Transfers that start at url and share one share handle (DNS answers, TLS
// sessions), which lives as long as the factory and its transfers.
TransferFactory CurlTransfers(std::string url, ConnectionLimits limits = {});

}  // namespace quayc
