// Transfer: one connection's requests, one at a time; the seam between the
// pass and the network, so a pass can be driven by a scripted transfer in
// tests. What to do with an answer is the Handler's business; whether a
// connection that brings nothing is given up is its Watch's (watch.h). A Transfer
// belongs to one thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/transfer/watch.h"
#include "util/core/error.h"

namespace transfer {

class Transfer {
 public:
  // Decides on an answer and takes its body, on the transfer's thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The head of the final answer is in (redirects and 1xx are behind).
    // Called in plain code, never from inside a library callback, before
    // any byte of the body is handed on. False refuses it: nothing of its
    // body is read.
    virtual bool OnHead(const http::ResponseHead& head) = 0;
    // The next bytes of the accepted body, in order. False ends the transfer.
    virtual bool OnBody(std::string_view bytes) = 0;
    // The body pauses for a while (the run's rate limit): what the handler
    // gathered should be written now, so the file shows what has arrived.
    virtual void OnWait() {}
  };

  struct Request {
    // The Range header's value without "bytes=" ("0-99", "100-"), or empty
    // for none.
    std::string Range;
    // Sent as If-Range (an ETag or a date) when not empty with a range: a
    // server whose file is no longer that version answers with the whole
    // new file instead of a piece of it.
    std::string IfRange;
    // When set, the connection is made first (TCP, TLS) and Ready is asked
    // for the request's Range and IfRange only once it is ready, so the
    // request leaves the moment they are known. Ready runs on the
    // transfer's thread and may wait for them; it must return at a stop
    // request. False closes the connection unused: the request never
    // leaves. Asked at most once per Get.
    std::function<bool(Request&)> Ready;
    // Called once, on the transfer's thread between libcurl's calls, when
    // the request's connection is made (TCP; before TLS): for work that
    // should follow the connection without waiting for the answer.
    std::function<void()> Connected;
    // Watches this request's connection for a stall (none: never given up
    // for one).
    Watch* Stall = nullptr;
  };

  struct Result {
    CURLcode Code = CURLE_OK;
    // The transfer's error text, control characters escaped; none on
    // success.
    core::Error Err;
    // A final head arrived and OnHead took it.
    bool HeadTaken = false;
    // A final head arrived (taken or not).
    bool HeadSeen = false;
    // The request was given up because its connection brought nothing
    // (see Watch); the connection is closed.
    bool Stalled = false;

    // The body of an accepted answer broke off on its own: it was not ended
    // by a stop (stopped: one was asked for), nor by its handler, whose
    // refusals end a transfer with CURLE_WRITE_ERROR.
    bool BrokeOff(bool stopped) const {
      return HeadTaken && Code != CURLE_OK && Code != CURLE_WRITE_ERROR && !stopped;
    }
  };

  virtual ~Transfer() = default;

  // One GET. A stop request ends it at once, whatever it is waiting for.
  virtual Result Get(const Request& request, Handler& handler, std::stop_token stop) = 0;

  // The URL of the last request of the chain (after redirects); valid from
  // OnHead on.
  virtual std::string EffectiveUrl() const = 0;

  // How long the last request waited for the first byte of its answer once
  // it had left (a round trip and the server's time); valid from OnHead on,
  // zero when unknown.
  virtual std::chrono::steady_clock::duration RoundTrip() const { return {}; }
};

// Makes one Transfer for a worker. Called from the workers' threads at
// once, so it must be thread-safe.
using TransferFactory = std::function<std::unique_ptr<Transfer>()>;

}  // namespace transfer
