// The fan-out writer: one write passed on to every member in order. Members
// are held by pointer, never owned, and fixed at construction, so a fan-out is
// as thread-safe as its members are.
#pragma once

#include <string_view>
#include <vector>

#include "util/core/io.h"

namespace relay {

class fanOutWriter final : public core::Writer {
 public:
  // Members: the given writers in order, then `last` (when not null). A writer
  // that is itself a fan-out contributes its members instead, so the member
  // list stays flat. No pointer may be null except `last`.
  fanOutWriter(const std::vector<core::Writer*>& writers, core::Writer* last);

  // Every member gets every write, whatever the others did: a failing log
  // file must not silence the console. Reports the full length when every
  // member took everything; otherwise the count and error of the first member
  // that failed, a member that took fewer bytes without an error counting as
  // core::ErrShortWrite.
  core::IoResult Write(std::string_view bytes) override;

  const std::vector<core::Writer*>& members() const noexcept { return members_; }

 private:
  void append(core::Writer* w);

  std::vector<core::Writer*> members_;
};

}  // namespace relay
