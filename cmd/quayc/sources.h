// Sources: the sources of the one file a run fetches: the URL given with -u
// and the mirrors (-mirror), each with the transfers that ask it, what the
// run knows of it (waiting for its check, in use, dropped and why), the
// identity its own answers name, how many connections ask it and what they
// bring. Lives as long as the run. Thread-safe: every member takes the
// registry's mutex, and logs only after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/schedule/source_choice.h"
#include "cmd/quayc/transfer/transfer.h"

namespace quayc {

class Sources {
 public:
  enum class State {
    kPending,  // a mirror not checked yet: nothing is asked of it
    kUsable,   // it serves the file: connections may ask it
    kDropped,  // it failed, or is not the file: never asked again
  };

  // What a source came to, for the summary.
  struct Figures {
    std::string Url;  // redacted
    bool Mirror = false;
    State state = State::kPending;
    std::string Dropped;  // why, when dropped
    std::int64_t Bytes = 0;
    std::int64_t Requests = 0;
  };

  // Source 0, usable from the start: the URL of -u.
  Sources(std::string url, transfer::TransferFactory transfers);
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  // Another source, checked once the first answer has told the file.
  // Before the first pass.
  void AddMirror(std::string url, transfer::TransferFactory transfers);

  // The count of sources; fixed once the first pass began.
  int Size() const { return static_cast<int>(all_.size()); }
  bool Many() const { return all_.size() > 1; }
  bool Mirror(int i) const { return i > 0; }
  const std::string& Url(int i) const { return all_[index(i)].url; }
  // A new transfer to source i (the factory is thread-safe).
  std::unique_ptr<transfer::Transfer> Connect(int i) const { return all_[index(i)].transfers(); }

  State StateOf(int i) const;
  // The sources waiting for their check.
  std::vector<int> Pending() const;
  // Source i serves the file; its answers name the version id.
  void Accept(int i, http::Identity id);
  // Source i failed for good, or is not the file: no connection asks it
  // again. Logs one line saying why (once per source). False when no usable
  // source is left.
  bool Drop(int i, const std::string& why);
  bool AnyUsable() const;
  // The first source not dropped, after after (-1: from the start), in a
  // round; -1 when all are dropped. The run probes it when the last one it
  // probed failed.
  int NextAfter(int after) const;
  // The identity source i's answers name (set by Accept).
  http::Identity Identity(int i) const;

  // Connection number joins source i, or leaves it.
  void Join(int i);
  void Leave(int i, int number = -1);
  // The source connection number asks next, having asked current and
  // brought rate bytes per second there (0: not known): by the rule of
  // schedule::ChooseSource, and never more connections than target in all,
  // the one of the slowest source leaving first. Moves the connection's
  // count to the source chosen; -1 (the connection has left) when it should
  // end.
  int Choose(int current, double rate, int number, int target);

  // The source a new connection asks first (one the growth opens): by the
  // rule of schedule::ChooseSource for a connection with no source yet;
  // -1 when no source has room. Counts nothing: the worker joins it.
  int ChooseNew() const;

  // Source i refused a connection before it brought a byte, while working
  // of its connections brought bytes: it takes no more than that many
  // from now on (at least one), and Choose sends it no other. Logs one
  // line the first time for the source; a later refusal by fewer working
  // ones lowers the ceiling again without a line.
  void Refused(int i, int working, const std::string& why);
  // The most connections the sources take now: the sum of their ceilings
  // once every source not dropped has one; 0 (no bound) while one has none.
  int Takes() const;

  // Connection number of source i brings rate bytes per second (0: not
  // known yet) while its answer flows: false when it should end that
  // answer, because another source's connections bring at least
  // kOutpacedBy times as much and it will do better there (it has room
  // below its ceiling).
  static constexpr double kOutpacedBy = 2;
  bool KeepOn(int i, int number, double rate);

  // A request to source i, and the bytes it brought.
  void Asked(int i, std::int64_t bytes);
  // A request to source i failed without an answer; the count in a row.
  int FailedInARow(int i);

  std::vector<Figures> Report() const;

 private:
  struct source {
    std::string url;
    transfer::TransferFactory transfers;
    State state = State::kPending;
    std::string dropped{};
    http::Identity id{};
    int workers = 0;
    // The last rate each of its connections brought, by number, and the
    // source's rate a connection brings once one has shown it.
    std::map<int, double> rates{};
    double rate = 0;
    std::int64_t bytes = 0;
    std::int64_t requests = 0;
    int failedInARow = 0;
    // The most connections it takes since it refused one; 0: no bound.
    int ceiling = 0;
  };
  static std::size_t index(int i) { return static_cast<std::size_t>(i); }
  int slowestLocked() const;
  std::vector<schedule::SourceLoad> loadsLocked() const;
  // Takes rate as connection number's of source i and works out the
  // source's rate from its connections' last ones.
  void rateLocked(source& s, int number, double rate);
  // Connection number of s is gone: its last rate no longer counts.
  void forgetLocked(source& s, int number);
  // s's rate from its connections' last ones.
  void meanLocked(source& s);

  mutable std::mutex mu_;
  // The vector never changes once the first pass begins; its members' state
  // is guarded by mu_.
  std::vector<source> all_;
  int workers_ = 0;  // guarded by mu_
};

}  // namespace quayc
