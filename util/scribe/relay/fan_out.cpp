/*
 * Builds a flat list of writers once, then repeats each write over it and folds the results into
 * one, which starts as full success and keeps the first failure.
 */
#include "util/scribe/relay/fan_out.h"

namespace relay {

fanOutWriter::fanOutWriter(const std::vector<core::Writer*>& writers, core::Writer* last) {
  for (core::Writer* w : writers) append(w);
  if (last != nullptr) append(last);
}

void fanOutWriter::append(core::Writer* w) {
  if (const auto* nested = dynamic_cast<const fanOutWriter*>(w)) {
    members_.insert(members_.end(), nested->members_.begin(), nested->members_.end());
  } else {
    members_.push_back(w);
  }
}

core::IoResult fanOutWriter::Write(std::string_view bytes) {
  core::IoResult first{bytes.size(), core::Error()};
  for (core::Writer* member : members_) {
    core::IoResult r = member->Write(bytes);
    // The member has already been written to; only its result is passed over. For 10 bytes and
    // results of 10, 4 and an error, the caller gets 4 with ErrShortWrite.
    if (first.err) continue;
    if (r.err) {
      first = std::move(r);
    } else if (r.n < bytes.size()) {
      first = {r.n, core::ErrShortWrite};
    }
  }
  return first;
}

}  // namespace relay
