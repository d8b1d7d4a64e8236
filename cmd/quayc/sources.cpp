/*
 * Keeps the shared account of the sources: the state, connection count, rates and ceiling of each,
 * from which a connection learns where to ask next. A source starts pending, or usable if it is
 * the first; Accept and Drop move it on. A connection is counted in by Join, reports its rate
 * through KeepOn and Choose, and is counted out by Leave or by a Choose that returns -1. One mutex
 * guards these figures, and the helpers ending in Locked expect the caller to hold it.
 */
#include "cmd/quayc/sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"

namespace quayc {

Sources::Sources(std::string url, transfer::TransferFactory transfers) {
  all_.push_back({std::move(url), std::move(transfers)});
  all_.front().state = State::kUsable;
}

void Sources::AddMirror(std::string url, transfer::TransferFactory transfers) {
  all_.push_back({std::move(url), std::move(transfers)});
}

Sources::State Sources::StateOf(int i) const {
  std::lock_guard lock(mu_);
  return all_[index(i)].state;
}

std::vector<int> Sources::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  for (int i = 0; i < Size(); ++i) {
    if (all_[index(i)].state == State::kPending) out.push_back(i);
  }
  return out;
}

void Sources::Accept(int i, http::Identity id) {
  std::lock_guard lock(mu_);
  source& s = all_[index(i)];
  // Dropped is final: an Accept that comes after the drop cannot bring the source back.
  if (s.state == State::kDropped) return;
  s.state = State::kUsable;
  s.id = std::move(id);
}

bool Sources::Drop(int i, const std::string& why) {
  bool said = false;
  bool any = false;
  {
    std::lock_guard lock(mu_);
    source& s = all_[index(i)];
    if (s.state != State::kDropped) {
      s.state = State::kDropped;
      s.dropped = why;
      said = true;
    }
    for (const source& other : all_) any = any || other.state == State::kUsable;
  }
  if (said) {
    scribe::DefaultLogger()->Logf(
        scribe::kLevelWarn, "%s",
        fmt::format("source {} {} is not used: {}", i + 1, report::RedactUrl(Url(i)),
                    report::EscapeMessage(why)));
  }
  return any;
}

bool Sources::AnyUsable() const {
  std::lock_guard lock(mu_);
  for (const source& s : all_) {
    if (s.state == State::kUsable) return true;
  }
  return false;
}

int Sources::NextAfter(int after) const {
  std::lock_guard lock(mu_);
  for (int step = 1; step <= Size(); ++step) {
    // Adding Size() keeps the sum from going negative when after is -1. With three sources, -1
    // tries 0, 1, 2, while 2 tries 0, 1 and last 2 itself.
    const int i = (after + step + Size()) % Size();
    if (all_[index(i)].state != State::kDropped) return i;
  }
  return -1;
}

http::Identity Sources::Identity(int i) const {
  std::lock_guard lock(mu_);
  return all_[index(i)].id;
}

void Sources::Join(int i) {
  std::lock_guard lock(mu_);
  ++all_[index(i)].workers;
  ++workers_;
}

void Sources::Leave(int i, int number) {
  std::lock_guard lock(mu_);
  forgetLocked(all_[index(i)], number);
  --all_[index(i)].workers;
  --workers_;
}

int Sources::slowestLocked() const {
  // A source no longer usable first; else the usable one whose connections
  // bring the least, when rates tell it from a faster one; else none, and
  // nobody leaves before the rates are known.
  int slowest = -1;
  double fastest = 0;
  for (int i = 0; i < Size(); ++i) {
    const source& s = all_[index(i)];
    if (s.workers == 0) continue;
    if (s.state != State::kUsable) return i;
    fastest = std::max(fastest, s.rate);
    if (s.rate > 0 && (slowest < 0 || s.rate < all_[index(slowest)].rate)) slowest = i;
  }
  // The strict comparison names no slowest while the rated sources are level: rates 5 and 5 give
  // -1, 5 and 3 give the second.
  return slowest >= 0 && all_[index(slowest)].rate < fastest ? slowest : -1;
}

void Sources::rateLocked(source& s, int number, double rate) {
  // An unknown rate leaves the connection's last known one in the mean.
  if (rate <= 0) return;
  s.rates[number] = rate;
  meanLocked(s);
}

void Sources::forgetLocked(source& s, int number) {
  s.rates.erase(number);
  meanLocked(s);
}

void Sources::meanLocked(source& s) {
  // With none of its connections left, the source keeps the rate they
  // showed.
  if (s.rates.empty()) return;
  s.rate = std::accumulate(s.rates.begin(), s.rates.end(), 0.0,
                           [](double sum, const auto& r) { return sum + r.second; }) /
           static_cast<double>(s.rates.size());
}

bool Sources::KeepOn(int i, int number, double rate) {
  std::lock_guard lock(mu_);
  source& here = all_[index(i)];
  rateLocked(here, number, rate);
  if (here.state != State::kUsable) return false;
  // A rate of 0 would put the bar below at 0, which every usable source with room reaches.
  if (here.rate <= 0) return true;
  // A faster source at its ceiling would not take the connection: the
  // answer goes on here.
  return std::none_of(all_.begin(), all_.end(), [&](const source& other) {
    const bool room = other.ceiling == 0 || other.workers < other.ceiling;
    // With here at 3, another source must show 6. The source itself is tested too, but a positive
    // rate never reaches its own double.
    return other.state == State::kUsable && room && other.rate >= kOutpacedBy * here.rate;
  });
}

// Rating, choice and move happen under one lock, so two connections cannot both take a source's
// last place. On -1 the counts are already lowered, and a Leave for the same connection would
// count it out twice.
int Sources::Choose(int current, double rate, int number, int target) {
  std::lock_guard lock(mu_);
  source& here = all_[index(current)];
  rateLocked(here, number, rate);
  // More connections than the run has (a mirror's check went on as a
  // connection of its own): one of the slowest source's ends.
  if (workers_ > target && slowestLocked() == current) {
    forgetLocked(here, number);
    --here.workers;
    --workers_;
    return -1;
  }
  // The loads still count this connection at current; its place there is given up only once
  // another source, or none, is chosen.
  const int next = schedule::ChooseSource(loadsLocked(), current);
  if (next == current) return current;
  forgetLocked(here, number);
  --here.workers;
  if (next < 0) {
    --workers_;
    return -1;
  }
  ++all_[index(next)].workers;
  return next;
}

std::vector<schedule::SourceLoad> Sources::loadsLocked() const {
  std::vector<schedule::SourceLoad> loads;
  // Sources not in use stay in the list, so that a position in it is also an index into all_.
  for (const source& s : all_) {
    loads.push_back({s.state == State::kUsable, s.workers, s.rate, s.ceiling});
  }
  return loads;
}

int Sources::ChooseNew() const {
  std::lock_guard lock(mu_);
  return schedule::ChooseSource(loadsLocked(), -1);
}

void Sources::Refused(int i, int working, const std::string& why) {
  // At least 1, because a ceiling of 0 means no bound.
  const int most = std::max(1, working);
  bool first = false;
  bool lowered = false;
  {
    std::lock_guard lock(mu_);
    source& s = all_[index(i)];
    first = s.ceiling == 0;
    // A ceiling only falls: at 4, a refusal with 6 working changes nothing, and one with 2 makes
    // it 2.
    lowered = first || most < s.ceiling;
    if (lowered) s.ceiling = most;
  }
  if (!lowered) return;
  scribe::DefaultLogger()->Logf(
      first ? scribe::kLevelInfo : scribe::kLevelDebug, "%s",
      fmt::format("source {} {}: refused: {}; at most {} {} to it from now on", i + 1,
                  report::RedactUrl(Url(i)), report::EscapeMessage(why), most,
                  most == 1 ? "connection" : "connections"));
}

int Sources::Takes() const {
  std::lock_guard lock(mu_);
  int sum = 0;
  for (const source& s : all_) {
    if (s.state == State::kDropped) continue;
    // Pending sources count as well: ceilings of 4 and 2 give 6, but one source without a ceiling
    // leaves the whole unbounded.
    if (s.ceiling == 0) return 0;
    sum += s.ceiling;
  }
  return sum;
}

void Sources::Asked(int i, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  source& s = all_[index(i)];
  ++s.requests;
  s.bytes += bytes;
  // A request that brought no bytes is counted, but does not end a run of failures.
  if (bytes > 0) s.failedInARow = 0;
}

int Sources::FailedInARow(int i) {
  std::lock_guard lock(mu_);
  return ++all_[index(i)].failedInARow;
}

std::vector<Sources::Figures> Sources::Report() const {
  std::lock_guard lock(mu_);
  std::vector<Figures> out;
  for (int i = 0; i < Size(); ++i) {
    const source& s = all_[index(i)];
    out.push_back({report::RedactUrl(s.url), i > 0, s.state, s.dropped, s.bytes, s.requests});
  }
  return out;
}

}  // namespace quayc
