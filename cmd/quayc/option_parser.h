// The command-line option parser: single- or double-dash options, values as
// the next argument or after "=", parsing stops at the first non-option,
// integers in any base prefix with range checks, switches that take no
// value, options read by a function of their own (which may be given many
// times), and the usage listing. Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <functional>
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
  // A switch: "-name" alone sets it; "-name=false" (or 0, f, F, FALSE,
  // False) clears it, "-name=true" (1, t, T, TRUE, True) sets it. The next
  // argument is never its value.
  void Bool(bool* target, std::string name, bool value, std::string help);

  // Reads one value: "" when it is taken, else the reason it is refused.
  using Reader = std::function<std::string(const std::string& value)>;
  // Whether a refused value may be shown in the error line.
  enum class Echo { kValue, kHidden };
  // An option read by read, once per time it is given, in order; the usage
  // listing names its value typeWord. With Echo::kHidden the error line
  // leaves the value out ("invalid value for flag -name: <reason>"), for
  // values that may hold a secret; the reason must not quote it either.
  void Func(std::string name, std::string typeWord, std::string help, Reader read,
            Echo echo = Echo::kValue);

  // Parses args (without the program's path). On kHelp and kError the caller
  // prints the error line (if any) and Usage, then exits 0 or 2.
  Outcome Parse(const std::vector<std::string>& args);

  // Arguments left after the first non-option.
  const std::vector<std::string>& Rest() const { return rest_; }
  // Rest() as one line that may be shown: each argument through show (to
  // quote it, or hide a URL's password), separated by spaces, read as the
  // parser would read them, so that a value of an option of Echo::kHidden
  // named there is never shown: "-name VALUE" as show("-name") <hidden>,
  // "-name=VALUE" as show("-name=<hidden>").
  std::string RestText(const std::function<std::string(std::string_view)>& show) const;

  // "Usage of <program>:" then each option in name order with its type word
  // (none for a switch), and on the next line, indented, its help and any
  // non-zero default.
  std::string Usage(std::string_view program) const;

 private:
  enum class Kind { kString, kInt32, kInt64, kBool, kFunc };
  struct Option {
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;  // as given at definition, "" / "0" / "false" for zero
    std::string typeWord{};   // kFunc: the word the usage listing shows
    Reader read{};            // kFunc
    Echo echo = Echo::kValue;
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
