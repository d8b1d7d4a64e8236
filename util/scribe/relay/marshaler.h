// Marshalling: turning a printed value into bytes. Marshaled and Marshaler are
// capabilities that a value's type inherits (asked with dynamic_cast);
// MarshalerFunc adapts a plain function. All are stateless as far as the
// printer is concerned and may be called from any thread the printer is.
#pragma once

#include <functional>
#include <string>

#include "util/core/error.h"
#include "util/core/value.h"

namespace relay {

// Bytes with the error that came with them: what marshallers, hijackers
// (Ctx::Store), Printer::WriteTo and Printer::Flush hand back.
struct BytesResult {
  std::string b;
  core::Error err;
};

// A value that marshals itself.
class Marshaled {
 public:
  virtual ~Marshaled() = default;
  virtual BytesResult Marshal() const = 0;
};

// A marshaller of other values.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual BytesResult Marshal(const core::Value& v) const = 0;
};

// A Marshaler whose Marshal calls a function. A default-made one holds no
// function and tests false: the printer then has no marshaller of its own.
class MarshalerFunc final : public Marshaler {
 public:
  using Function = std::function<BytesResult(const core::Value&)>;

  MarshalerFunc() = default;
  explicit MarshalerFunc(Function fn) : fn_(std::move(fn)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  // Calls the function; with none, returns ErrSkipped.
  BytesResult Marshal(const core::Value& v) const override;

 private:
  Function fn_;
};

// A MarshalerFunc that ignores its argument and calls m's own Marshal. It
// holds m by reference: m must outlive it.
MarshalerFunc fromMarshaled(const Marshaled& m);

}  // namespace relay
