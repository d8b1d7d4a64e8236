// A value of any type whose capabilities can be asked at run time.
// Anything handed around as "some value" derives from core::Value; a
// capability is an abstract interface that a value's type also inherits,
// and is asked for with dynamic_cast<const Capability*>(&value).
#pragma once

namespace core {

class Value {
 public:
  virtual ~Value() = default;
};

}  // namespace core
