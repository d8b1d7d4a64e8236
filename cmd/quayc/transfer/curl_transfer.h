// CurlTransfer: the libcurl glue of one worker, a Transfer over one easy
// handle kept for the worker's whole life in a multi handle of its own, so a
// follow-up request goes out on the connection the last one left open. The
// multi handle lets the transfer's thread hand each head to its handler
// between libcurl's calls rather than from inside a callback, follow each
// redirect in plain code with the headers that hop may carry, wait for its
// share of a rate limit, ask the stall watch while nothing arrives, and wake
// at once on a stop request. Belongs to one thread; only a stop request
// comes from another.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/run_stats.h"
#include "cmd/quayc/transfer/curl_handle.h"
#include "cmd/quayc/transfer/http_client.h"
#include "cmd/quayc/transfer/rate_limit.h"
#include "cmd/quayc/transfer/request_headers.h"
#include "cmd/quayc/transfer/transfer.h"

namespace transfer {

// What every request of a run carries and shares, beyond the client's
// defaults: the user's headers (a User-Agent among them replaces the
// program's),
// the rate limit of the whole download, and the figures for the summary.
// The limit and the figures are shared by all transfers; either may be
// missing.
struct RequestSettings {
  std::vector<Header> Headers{};
  std::shared_ptr<RateLimit> Limit{};
  std::shared_ptr<report::RunStats> Stats{};
  // How long a connection may take to be made, or bring nothing.
  ConnectionLimits Limits{};
  // Who is asking: the User-Agent of every request, the probe and each
  // ranged one alike, unless Headers name one; empty: none.
  std::string UserAgent{};
};

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(const std::string& url, const CurlShare& share, const RequestSettings& settings);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer() override;

  Result Get(const Request& request, Handler& handler, std::stop_token stop) override;
  std::string EffectiveUrl() const override;
  std::chrono::steady_clock::duration RoundTrip() const override { return roundTrip_; }

 private:
  static std::size_t headerCallback(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t writeCallback(char* p, std::size_t size, std::size_t n, void* self);
  static int prereqCallback(void* self, char* remoteIp, char* localIp, int remotePort,
                            int localPort);
  static int sockoptCallback(void* self, curl_socket_t fd, curlsocktype purpose);
  // The write callback's answer to bytes that are not taken: the request
  // ends (refused_).
  std::size_t refuse();
  // Sets up one request of a chain: its URL and its header lines.
  void prepare(const std::string& url);
  // The header lines of the request to url: the user's (credentials only to
  // the chain's first origin), then the lease's Range and If-Range.
  void setHeaders(const std::string& url);
  // Runs the request until it ends, is refused or is stopped.
  CURLcode run(const std::stop_token& stop);
  // Hands the final head to the handler and lets the body flow (or not);
  // a redirect's head goes to no handler, and its body is dropped.
  void decide();
  // Tells Request::Connected once libcurl reports the connection made.
  void tellConnected();
  // The result of the request once libcurl reports it done.
  std::optional<CURLcode> done();
  // Adds this request's figures to the run's.
  void count();

  const std::string url_;  // where every chain of this transfer starts
  const std::vector<Header> headers_;
  const std::shared_ptr<RateLimit> limit_;
  const std::shared_ptr<report::RunStats> stats_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  CurlMulti multi_;
  CurlEasy easy_;
  // State of the request under way; only the transfer's thread touches it.
  http::ResponseHead head_;
  Handler* handler_ = nullptr;
  bool headReady_ = false;      // the final head is in, not yet handed on
  bool redirectReady_ = false;  // a redirect's head is in: the chain goes on
  bool decided_ = false;        // the head has been dealt with
  bool taken_ = false;          // and the handler took it
  bool paused_ = false;         // body bytes wait in libcurl for the decision
  bool ratePaused_ = false;     // body bytes wait in libcurl for their share of the rate
  bool waitSaid_ = false;       // the handler has been told of this wait
  bool refused_ = false;        // end the request: the head or a body chunk was refused
  // A refused error answer, or a redirect, whose small body is read and
  // dropped, so the connection stays open for the next request; bytes
  // dropped.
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
  // The lease the request asks for: set by Get, or once its connection is
  // ready (Request::Ready); every hop of a redirect chain asks for it.
  std::string range_;
  std::string ifRange_;
  std::string hopUrl_;  // the URL of the chain's request under way
  // When the request under way left (libcurl's pre-request callback), and
  // how long it then waited for its answer's first byte.
  std::chrono::steady_clock::time_point sentAt_{};
  std::chrono::steady_clock::duration roundTrip_{};
  bool answering_ = false;  // a byte of the answer under way has arrived
  // The request's extra header lines; kept until the next request.
  CurlSlist headerList_;
};

// Transfers that start at url and share one share handle (DNS answers, TLS
// sessions), which lives as long as the factory and its transfers, and the
// settings' limit and figures.
TransferFactory CurlTransfers(std::string url, RequestSettings settings = {});

}  // namespace transfer
