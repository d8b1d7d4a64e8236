// The quota a server announces in RateLimit fields (the IETF httpapi
// drafts): the current draft's "RateLimit: "name";r=<remaining>;t=<reset>"
// list, the earlier "RateLimit: limit=.., remaining=.., reset=.."
// dictionary, and the earliest drafts' RateLimit-Remaining and
// RateLimit-Reset fields. RateLimit-Policy says only what the quota is, not
// what is left, so it decides nothing here. Pure functions.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

#include "cmd/quayc/http/response_head.h"

namespace http {

// How long no new request should go to the server: the time until the
// reset of a quota the answer says has nothing left, at most
// kMaxRetryAfter; nothing when every quota it names has some left, or it
// names none, or says no reset. A reset is a count of seconds, or, from
// 10^9 on, the time of the reset in seconds since 1970, counted from now.
std::optional<std::chrono::seconds> QuotaWait(const ResponseHead& head,
                                              std::time_t now = std::time(nullptr));

}  // namespace http
