// Colour flags of printer outputs: SupportColors decides whether a writer
// takes colour, and outputWriter pins that answer to one output when it is
// added. Flags never change afterwards; everything here is safe from any
// thread as long as the wrapped writers are.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "util/core/io.h"

namespace relay {

// One printer output: writes go straight to the wrapped writer (not owned,
// must outlive this), and supportColors is fixed at construction.
//
// Built by the printer with the flag from SupportColors. Constructing one
// with an explicit flag is also how a writer that is no console (a test's
// recording writer) can be made to count as a colour output: SupportColors
// of an outputWriter answers its stored flag.
class outputWriter final : public core::Writer {
 public:
  outputWriter(core::Writer& w, bool supportColors) noexcept
      : w_(&w), supportColors_(supportColors) {}

  core::IoResult Write(std::string_view bytes) override { return w_->Write(bytes); }

  core::Writer& writer() const noexcept { return *w_; }
  bool supportColors() const noexcept { return supportColors_; }

 private:
  core::Writer* w_;
  bool supportColors_;
};

// Whether coloured text may be written to w:
//   no writer: false;
//   an outputWriter: its stored flag, without asking the console again;
//   a no-op writer (IsNop): false;
//   otherwise: w is a console (terminal::IsTerminal) and colour is enabled
//   for the process (terminal::colorsEnabled), both required.
bool SupportColors(const core::Writer* w);

// One outputWriter per writer, in order, each flagged by SupportColors now.
// Pointers are stable: the printer hands them out while it lives.
std::vector<std::unique_ptr<outputWriter>> wrapWriters(const std::vector<core::Writer*>& writers);

}  // namespace relay
