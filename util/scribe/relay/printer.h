// The printer: turns each printed value into bytes (through its hijacker or a
// marshaller) and writes bytes to its outputs, directly or through an
// in-memory buffer. Outputs are borrowed: the printer never owns or closes
// them, and whoever adds one keeps it alive as long as the printer may write.
//
// Thread-safety and locks:
//  - Configure first (AddOutput, EnableDirectOutput, SetSync, Hijack,
//    SetMarshaler, AddHandler; each takes mu_), then print from any number of
//    threads. Prints read the hijacker, the handlers and the outputs list
//    without mu_, so configuration must not overlap prints. Should an
//    AddOutput still race a write, the fan-out it replaces stays alive until
//    the printer is destroyed, so that write finishes safely.
//  - In sync mode mu_ serialises every write: Write, Flush, Read and the write
//    step of WriteTo. Each operation decides once, at its start, whether it
//    takes mu_. Without sync mode, outputs (and the buffer) must cope with
//    concurrent writes themselves.
//  - The hijacker runs outside mu_, so it may write through the printer's own
//    Write. Lock order: any lock the hijacker holds (the logger's), then mu_.
//    Handlers also run outside mu_.
//  - Hijackers, handlers and marshallers must not throw.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/io.h"
#include "util/core/value.h"
#include "util/scribe/relay/buffer.h"
#include "util/scribe/relay/fan_out.h"
#include "util/scribe/relay/handler.h"
#include "util/scribe/relay/hijacker.h"
#include "util/scribe/relay/marshaler.h"
#include "util/scribe/relay/nop.h"
#include "util/scribe/relay/terminal.h"

namespace relay {

// What Print and Println return: the count of bytes printed, or -1 when a
// buffered print failed before its flush, with the error.
struct PrintCount {
  std::int64_t n = 0;
  core::Error err;
};

class Printer;

// A new printer named `name` ("printer_<n>" when empty, n being printerCount
// after this call's increment; every call, named or not, advances it) writing
// to `output` (the shared no-op output when null). The printer starts in
// buffered, non-sync mode with no hijacker, marshaller or handlers; its first
// output's colour flag is fixed now.
std::shared_ptr<Printer> NewPrinter(std::string name = {}, core::Writer* output = nullptr);

class Printer final : public core::Writer, public core::Reader, public core::Closer {
 public:
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() override = default;

  const std::string& Name() const noexcept { return name_; }
  // Whether the first output takes colour and every added output is a console.
  bool IsTerminal() const;
  // Target of direct writes and flushes: the first output, or after AddOutput
  // a fan-out over all outputs (added ones first, most recent first).
  core::Writer& Output() const noexcept { return *output_.load(std::memory_order_acquire); }
  // Every output with its colour flag: the first output, then the added ones
  // in the order added. Read without mu_ (see the file comment).
  const std::vector<std::unique_ptr<outputWriter>>& outputs() const noexcept { return outputs_; }
  bool DirectOutput() const noexcept { return directOutput_.load(std::memory_order_relaxed); }
  bool IsSync() const noexcept { return sync_.load(std::memory_order_relaxed); }

  // Adds outputs, each with its colour flag fixed now. Output() becomes a
  // fan-out over `writers` in order followed by the previous Output() (nested
  // fan-outs flattened). Clears IsTerminal at the first writer that is not a
  // console; never sets it. With no writers, only Output() is rebuilt.
  template <std::derived_from<core::Writer>... W>
  Printer& AddOutput(W&... writers) {
    return addOutputs({static_cast<core::Writer*>(&writers)...});
  }
  // Direct mode: writes and prints go straight to Output(). Cannot be undone.
  Printer& EnableDirectOutput();
  // Sync mode: writes are serialised by mu_ while on.
  Printer& SetSync(bool on);
  // Installs h; with a hijacker already installed, chains them: the earlier
  // one runs first and h runs only if the context's Next was called by then.
  // An empty h changes nothing.
  Printer& Hijack(Hijacker h);
  // The printer's own fallback marshaller, used for values that neither
  // marshal themselves nor are marshallers.
  Printer& SetMarshaler(MarshalerFunc marshal);
  // Called after every print, in the order added.
  Printer& AddHandler(Handler h);

  // Direct mode: to Output(); buffered mode: into the buffer.
  core::IoResult Write(std::string_view bytes) override;
  // Moves everything buffered to Output() in one write (an empty write when
  // nothing is buffered) and returns the moved bytes with that write's error.
  BytesResult Flush();
  // Prints v: hijacker or marshaller, then Output() (direct mode) or the
  // buffer and a flush (buffered mode); handlers are then told the result.
  // The count is the length of the bytes printed: 0 when a hijacker handled
  // v, -1 when a buffered print failed before flushing.
  PrintCount Print(const core::Value& v) { return print(v, false); }
  // As Print, followed by one line feed when the bytes were written.
  PrintCount Println(const core::Value& v) { return print(v, true); }
  // Turns v into bytes (hijacker, else marshaller) and writes them to w in one
  // write, then one "\n" when lineFeed is set and that write succeeded (the
  // line feed's own result is ignored). Returns the bytes with the first
  // write's error; nothing is written on ErrCanceled, ErrSkipped, a
  // marshaller's error or a hijacker's stored error, and ErrHandled becomes
  // success with nothing written.
  BytesResult WriteTo(const core::Value& v, core::Writer& w, bool lineFeed);

  // Reads, and so drains, the buffer.
  core::IoResult Read(std::span<char> buf) override;
  // Succeeds and does nothing: outputs are never closed by the printer.
  core::Error Close() override { return closer_.Close(); }

 private:
  friend std::shared_ptr<Printer> NewPrinter(std::string name, core::Writer* output);
  friend class Ctx;

  Printer(std::string name, core::Writer& output);

  // Holds mu_ in sync mode, nothing otherwise.
  std::unique_lock<std::mutex> lock();
  PrintCount print(const core::Value& v, bool lineFeed);
  BytesResult marshalValue(const core::Value& v) const;
  BytesResult writeBytes(core::Writer& w, std::string b, bool lineFeed);
  Printer& addOutputs(const std::vector<core::Writer*>& writers);

  const std::string name_;
  mutable std::mutex mu_;
  bool isTerminal_;  // guarded by mu_
  // Acquire/release: a reader of the pointer must see the fan-out it names
  // fully built.
  std::atomic<core::Writer*> output_;
  std::vector<std::unique_ptr<outputWriter>> outputs_;
  // Every fan-out made by AddOutput; the newest is output_.
  std::vector<std::unique_ptr<fanOutWriter>> fanOuts_;
  MarshalerFunc marshal_;
  Hijacker hijack_;
  std::vector<Handler> handlers_;
  memoryBuffer buffer_;
  nopCloser closer_;
  // Relaxed: the flags publish no other data; they are set during
  // configuration, before concurrent use.
  std::atomic<bool> directOutput_{false};
  std::atomic<bool> sync_{false};
};

// Printers made so far in this process; NewPrinter's unnamed printers take
// their number from it.
extern std::atomic<std::int32_t> printerCount;

}  // namespace relay
