// The command-line option parser: single- or double-dash options, values as
// the next argument or after "=", parsing stops at the first non-option,
// integers in any base prefix with range checks, and the usage listing.
// Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quayc {

class OptionSet {
 public:
  enum class Status { kOk, kHelp, kError };

  struct Outcome {
    Status status = Status::kOk;
    std::string error;  // the one-line error for kError
  };

  // Options write through the given pointers, which must outlive Parse.
  // Several names may share one variable; the last one given wins.
  void String(std::string* target, std::string name, std::string value, std::string help);
  void Int32(std::int32_t* target, std::string name, std::int32_t value, std::string help);
  void Int64(std::int64_t* target, std::string name, std::int64_t value, std::string help);

  // Parses args (without the program's path). On kHelp and kError the caller
  // prints the error line (if any) and Usage, then exits 0 or 2.
  Outcome Parse(const std::vector<std::string>& args);

  // Arguments left after the first non-option.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" then each option in name order with its type word,
  // and on the next line, indented, its help and any non-zero default.
  std::string Usage(std::string_view program) const;

 private:
  enum class Kind { kString, kInt32, kInt64 };
  struct Option {
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;  // as given at definition, "" / "0" for zero
  };
  bool set(const std::string& name, Option& opt, const std::string& value, std::string& error);

  std::map<std::string, Option> options_;  // ordered by name for Usage
  std::vector<std::string> rest_;
};

// Parses an integer the way the options read it: optional sign, then decimal,
// or 0x/0o/0b/leading-0 prefixes, "_" allowed between digits. Returns false
// with reason "parse error" or "value out of range" for the given bit width.
bool ParseInteger(std::string_view text, int bits, std::int64_t& out, std::string& reason);

}  // namespace quayc
