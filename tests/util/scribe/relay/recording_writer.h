// Test helper: a writer that keeps every write it receives, one entry per
// call, and can be told to fail or to take fewer bytes than given. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/io.h"

namespace rapt_test {

class RecordingWriter : public core::Writer {
 public:
  // When journal is given, each write also appends name to it (journal is
  // shared by several writers to see their order; guard it by writing from
  // one thread).
  explicit RecordingWriter(std::string name = {}, std::vector<std::string>* journal = nullptr)
      : name_(std::move(name)), journal_(journal) {}

  core::IoResult Write(std::string_view bytes) override {
    std::lock_guard guard(mu_);
    writes_.emplace_back(bytes);
    if (journal_ != nullptr) journal_->push_back(name_);
    if (failWith_) return {0, failWith_};
    if (takeAtMost_ < bytes.size()) return {takeAtMost_, core::Error()};
    return {bytes.size(), core::Error()};
  }

  // Later writes are recorded but report 0 bytes and err.
  void FailWith(core::Error err) {
    std::lock_guard guard(mu_);
    failWith_ = std::move(err);
  }
  // Later writes are recorded but report at most n bytes taken, no error.
  void TakeAtMost(std::size_t n) {
    std::lock_guard guard(mu_);
    takeAtMost_ = n;
  }

  std::vector<std::string> Writes() const {
    std::lock_guard guard(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard guard(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::vector<std::string>* journal_;
  std::vector<std::string> writes_;
  core::Error failWith_;
  std::size_t takeAtMost_ = static_cast<std::size_t>(-1);
};

}  // namespace rapt_test
