/*
 * Adapts functions to the Marshaler interface, with ErrSkipped as the answer when no function was
 * supplied.
 */
#include "util/scribe/relay/marshaler.h"

#include "util/scribe/relay/errors.h"

namespace relay {

BytesResult MarshalerFunc::Marshal(const core::Value& v) const {
  if (!fn_) return {std::string(), ErrSkipped};
  return fn_(v);
}

MarshalerFunc fromMarshaled(const Marshaled& m) {
  return MarshalerFunc([&m](const core::Value&) { return m.Marshal(); });
}

}  // namespace relay
