/*
 * Lends contexts to hijacked prints. acquireCtx takes one from the shared pool, get resets it for
 * the new print, and the handle's deleter sends it back through releaseCtx to put. The mutex
 * guards the free list alone, because a context on loan belongs to a single print.
 */
#include "util/scribe/relay/hijacker.h"

#include <new>

#include "util/scribe/relay/printer.h"

namespace relay {

void Ctx::Store(std::string_view b, core::Error err) {
  // Both parts are replaced, so the last Store in a chain of hijackers wins.
  marshalResult_.b.assign(b);
  marshalResult_.err = std::move(err);
}

BytesResult Ctx::MarshalValue() const { return printer_->marshalValue(*value_); }

std::unique_ptr<Ctx> contextPool::get(relay::Printer& p, const core::Value& v) {
  std::unique_ptr<Ctx> ctx;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      ctx = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!ctx) ctx.reset(new Ctx());
  ctx->printer_ = &p;
  ctx->value_ = &v;
  ctx->marshalResult_.b.clear();
  ctx->marshalResult_.err = core::Error();
  ctx->continueToNext_ = false;
  ctx->canceled_ = false;
  return ctx;
}

void contextPool::put(std::unique_ptr<Ctx> ctx) noexcept {
  if (!ctx) return;
  ctx->printer_ = nullptr;
  ctx->value_ = nullptr;
  ctx->marshalResult_.err = core::Error();
  std::lock_guard lock(mu_);
  try {
    free_.push_back(std::move(ctx));
  } catch (const std::bad_alloc&) {
    // The pool could not grow: the context is simply freed.
  }
}

contextPool& ctxPool() {
  static contextPool pool;
  return pool;
}

void ctxReleaser::operator()(Ctx* ctx) const noexcept { releaseCtx(ctx); }

pooledCtx acquireCtx(relay::Printer& p, const core::Value& v) {
  // release() hands the context from a pointer that would delete it to one that returns it to the
  // pool.
  return pooledCtx(ctxPool().get(p, v).release());
}

void releaseCtx(Ctx* ctx) noexcept { ctxPool().put(std::unique_ptr<Ctx>(ctx)); }

}  // namespace relay
