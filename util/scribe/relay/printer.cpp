/*
 * Carries a value from hijacker or marshaller to the outputs. print calls WriteTo, aimed at
 * Output() in direct mode or else at the buffer, which Flush then empties into Output(); a
 * finished write or flush is reported to the handlers. WriteTo settles the bytes without the lock
 * and leaves locking to writeBytes, so a hijacker can call Write on the same printer. Outputs are
 * tracked twice: outputs_ holds the colour flags, while output_ points to the writer that receives
 * the bytes.
 */
#include "util/scribe/relay/printer.h"

#include <utility>

#include "util/scribe/relay/errors.h"
#include "util/scribe/relay/terminal/terminal.h"

namespace relay {

// Set before any dynamic initialiser runs, so a static object in another file can already make
// printers.
constinit std::atomic<std::int32_t> printerCount{0};

std::shared_ptr<Printer> NewPrinter(std::string name, core::Writer* output) {
  // Settle the console probe before the first output's colour flag is fixed.
  (void)terminal::colorsEnabled();
  if (output == nullptr) output = &NopOutput();
  // Relaxed: the number only has to be distinct per call.
  const std::int32_t n = printerCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (name.empty()) name = "printer_" + std::to_string(n);
  return std::shared_ptr<Printer>(new Printer(std::move(name), *output));
}

Printer::Printer(std::string name, core::Writer& output)
    : name_(std::move(name)),
      isTerminal_(SupportColors(&output)),
      output_(&output),
      outputs_(wrapWriters({&output})) {}

bool Printer::IsTerminal() const {
  std::lock_guard guard(mu_);
  return isTerminal_;
}

Printer& Printer::addOutputs(const std::vector<core::Writer*>& writers) {
  std::lock_guard guard(mu_);
  for (core::Writer* w : writers) {
    if (!terminal::IsTerminal(*w)) {
      isTerminal_ = false;
      break;
    }
  }
  std::vector<std::unique_ptr<outputWriter>> added = wrapWriters(writers);
  outputs_.reserve(outputs_.size() + added.size());
  for (auto& output : added) outputs_.push_back(std::move(output));
  // The new fan-out copies the members of the one it replaces. Starting with output a and adding
  // b, then c, it lists c, b, a, while outputs_ lists a, b, c.
  fanOuts_.push_back(
      std::make_unique<fanOutWriter>(writers, output_.load(std::memory_order_relaxed)));
  output_.store(fanOuts_.back().get(), std::memory_order_release);
  return *this;
}

Printer& Printer::EnableDirectOutput() {
  std::lock_guard guard(mu_);
  directOutput_.store(true, std::memory_order_relaxed);
  return *this;
}

Printer& Printer::SetSync(bool on) {
  std::lock_guard guard(mu_);
  sync_.store(on, std::memory_order_relaxed);
  return *this;
}

Printer& Printer::Hijack(Hijacker h) {
  if (!h) return *this;
  std::lock_guard guard(mu_);
  if (!hijack_) {
    hijack_ = std::move(h);
    return *this;
  }
  // The flag is never cleared between links: once one hijacker calls Next,
  // every later one runs.
  hijack_ = [previous = std::move(hijack_), next = std::move(h)](Ctx& ctx) {
    // If the first of three hijackers does not call Next, neither of the others runs. Cancel does
    // not break the chain, since WriteTo looks at it only afterwards.
    previous(ctx);
    if (ctx.continueToNext_) next(ctx);
  };
  return *this;
}

Printer& Printer::SetMarshaler(MarshalerFunc marshal) {
  std::lock_guard guard(mu_);
  marshal_ = std::move(marshal);
  return *this;
}

Printer& Printer::AddHandler(Handler h) {
  std::lock_guard guard(mu_);
  handlers_.push_back(std::move(h));
  return *this;
}

std::unique_lock<std::mutex> Printer::lock() {
  // mu_ is not recursive: in sync mode, code holding this lock must not call another method that
  // takes it, and an output must not write back into this printer.
  if (sync_.load(std::memory_order_relaxed)) return std::unique_lock(mu_);
  return std::unique_lock<std::mutex>();
}

core::IoResult Printer::Write(std::string_view bytes) {
  const auto guard = lock();
  if (DirectOutput()) return Output().Write(bytes);
  return buffer_.Write(bytes);
}

BytesResult Printer::Flush() {
  const auto guard = lock();
  // Draining an in-memory buffer cannot fail, so there is no read error to
  // report here.
  std::string drained = buffer_.Drain();
  core::IoResult r = Output().Write(drained);
  return {std::move(drained), std::move(r.err)};
}

core::IoResult Printer::Read(std::span<char> buf) {
  const auto guard = lock();
  return buffer_.Read(buf);
}

PrintCount Printer::print(const core::Value& v, bool lineFeed) {
  BytesResult r;
  if (DirectOutput()) {
    r = WriteTo(v, Output(), lineFeed);
  } else {
    r = WriteTo(v, buffer_, lineFeed);
    if (r.err) return {-1, std::move(r.err)};
    // A concurrent print's flush may already have carried these bytes out;
    // the count is what this flush moved.
    r = Flush();
  }
  if (!handlers_.empty()) {
    PrintResult result;
    result.withValue(v).withErr(r.err).withContents(r.b);
    for (const Handler& handler : handlers_) handler(result);
  }
  // For Println of a 5-byte value into an empty buffer the count is 6, because the flush moves the
  // line feed too. In direct mode it is 5, because writeBytes leaves the line feed out of the
  // bytes it returns.
  return {static_cast<std::int64_t>(r.b.size()), std::move(r.err)};
}

BytesResult Printer::WriteTo(const core::Value& v, core::Writer& w, bool lineFeed) {
  if (hijack_) {
    const pooledCtx ctx = acquireCtx(*this, v);
    hijack_(*ctx);
    if (ctx->canceled_) return {std::string(), ErrCanceled};
    const BytesResult& stored = ctx->marshalResult_;
    if (stored.err == ErrHandled) return {stored.b, core::Error()};
    if (stored.err) return stored;
    // Empty bytes without an error look the same as no Store at all, so the value is then
    // marshalled as usual.
    if (!stored.b.empty()) return writeBytes(w, stored.b, lineFeed);
    // Nothing stored: marshal as if there were no hijacker.
  }
  BytesResult marshaled = marshalValue(v);
  if (marshaled.err) return marshaled;
  return writeBytes(w, std::move(marshaled.b), lineFeed);
}

BytesResult Printer::marshalValue(const core::Value& v) const {
  if (const auto* self = dynamic_cast<const Marshaled*>(&v)) return fromMarshaled(*self).Marshal(v);
  if (const auto* marshaler = dynamic_cast<const Marshaler*>(&v)) return marshaler->Marshal(v);
  if (marshal_) return marshal_.Marshal(v);
  return {std::string(), ErrSkipped};
}

BytesResult Printer::writeBytes(core::Writer& w, std::string b, bool lineFeed) {
  // One lock covers both writes, so in sync mode no other write through this printer lands between
  // the bytes and their line feed.
  const auto guard = lock();
  core::IoResult r = w.Write(b);
  if (lineFeed && !r.err) (void)w.Write("\n");
  return {std::move(b), std::move(r.err)};
}

}  // namespace relay
