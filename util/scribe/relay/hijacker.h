// Hijackers and their per-print context. A Ctx belongs to one print at a time:
// it is taken from the process-wide pool (safe from any number of threads)
// when a hijacked print starts and given back when it ends, so a hijacker
// must keep no reference to it, nor to its value, after it returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/core/error.h"
#include "util/core/value.h"
#include "util/scribe/relay/marshaler.h"

namespace relay {

class Printer;

// The context handed to a hijacker for one print.
class Ctx {
 public:
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() = default;

  // The printer that prints (not owned).
  relay::Printer& Printer() const noexcept { return *printer_; }
  // The value being printed.
  const core::Value& Value() const noexcept { return *value_; }

  // Lets the next hijacker of a chain run after this one.
  void Next() noexcept { continueToNext_ = true; }
  // Leaves bytes and an error for the printer: ErrHandled when the hijacker
  // wrote the value itself, other errors to fail the print, bytes with no
  // error to have them written in place of a marshalled value.
  void Store(std::string_view b, core::Error err);
  // Cancels the print: it returns ErrCanceled and writes nothing.
  void Cancel() noexcept { canceled_ = true; }
  // Marshals the value the way the printer would without a hijacker (its own
  // Marshal, a Marshaler's, the printer's marshal function, else ErrSkipped).
  // Writes nothing and stores nothing.
  BytesResult MarshalValue() const;

 private:
  friend class relay::Printer;
  friend class contextPool;

  Ctx() = default;

  relay::Printer* printer_ = nullptr;
  const core::Value* value_ = nullptr;
  // Storage of b is kept across reuses: a pooled context allocates nothing
  // for a hijacker that stores no bytes.
  BytesResult marshalResult_;
  bool continueToNext_ = false;
  bool canceled_ = false;
};

// Runs for each print of the printer it is installed on, before the printer
// takes its mutex; it may write through the printer. Must not throw.
using Hijacker = std::function<void(Ctx&)>;

// Free contexts for reuse; thread-safe. Grows to the largest number of
// hijacked prints that ran at once and never shrinks.
class contextPool {
 public:
  // A prepared context: printer and value set, result emptied, flags clear.
  std::unique_ptr<Ctx> get(relay::Printer& p, const core::Value& v);
  // Takes a context back; its references to printer and value are dropped.
  void put(std::unique_ptr<Ctx> ctx) noexcept;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Ctx>> free_;
};

// The process-wide pool, made on first use.
contextPool& ctxPool();

// Gives its context back to ctxPool when destroyed.
struct ctxReleaser {
  void operator()(Ctx* ctx) const noexcept;
};
using pooledCtx = std::unique_ptr<Ctx, ctxReleaser>;

// A context from ctxPool for one print of v by p; back to the pool when the
// returned handle goes out of scope, on every path.
pooledCtx acquireCtx(relay::Printer& p, const core::Value& v);
void releaseCtx(Ctx* ctx) noexcept;

}  // namespace relay
