/*
 * Turns command-line arguments into typed variables through a table of named options. The defining
 * methods put each default into its target at once and record its text; Parse then splits an
 * argument into name and value, looks the name up and hands the value to set, which converts it by
 * kind. Integers go through ParseInteger. The first refused value ends the parse, and options read
 * before it keep their new values. RestText and Usage only read the table, so options must be
 * defined before those or Parse are called.
 */
#include "cmd/quayc/option_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace quayc {

namespace {

// Quotes a default the way the usage listing shows text values.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, compare above 0x20 and
    // are copied as they are instead of being escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above any base used here, so the caller's d >= base test refuses the character.
  return 99;
}

// "_" may only separate digits, or follow a base prefix; checked on the text
// after the sign. Mirrors the literal syntax the parser accepts.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hexadecimal = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hexadecimal = p == 'x';
      i = 2;
      // The prefix counts as a digit, so 0x_1f passes while 0x__1f fails.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit =
        (c >= '0' && c <= '9') || (hexadecimal && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Writes out only on success. The reason starts as a parse error, so a malformed number reports
// that even when its digits have also overflowed; only a well-formed one reaches the range check.
// bits must lie between 1 and 64, since it sets the shift that gives the limit.
bool ParseInteger(std::string_view text, int bits, std::int64_t& out, std::string& reason) {
  reason = "parse error";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::string_view body = s;
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    if (s.size() >= 2 && (s[1] | 0x20) == 'x') {
      base = 16, body = s.substr(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'o') {
      base = 8, body = s.substr(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'b') {
      base = 2, body = s.substr(2), prefixed = true;
    } else {
      // The zero is dropped as the octal marker: 010 is 8, 08 is refused since 8 is no octal
      // digit, and a lone 0 leaves an empty body.
      base = 8, body = s.substr(1);
    }
  }
  bool sawUnderscore = false;
  bool sawDigit = !prefixed && base == 8;  // the leading "0" itself
  // Accumulate the magnitude in 64 unsigned bits, saturating on overflow.
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : body) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return false;
    sawDigit = true;
    // Tests value * base + d against the 64-bit maximum without computing it, since the unsigned
    // result would wrap. The loop goes on after an overflow so that a bad character further on
    // still counts as a parse error.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      value = value * base + d;
    }
  }
  if (!sawDigit) return false;
  if (sawUnderscore && !underscoresOk(s)) return false;

  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min|
  // The negative side reaches one further: with 32 bits the limit is 2147483648, so -2147483648 is
  // taken and 2147483648 refused.
  if (overflow || (!negative && value >= limit) || (negative && value > limit)) {
    reason = "value out of range";
    return false;
  }
  // Negates in unsigned arithmetic, because the magnitude of the 64-bit minimum, 2^63, does not
  // fit a positive std::int64_t.
  out = negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
  reason.clear();
  return true;
}

void OptionSet::String(std::string* target, std::string name, std::string value, std::string help) {
  *target = value;
  // The target got its copy above, so value can be moved here as the default text. A name defined
  // twice keeps the later definition.
  options_[std::move(name)] = Option{Kind::kString, target, std::move(help), std::move(value)};
}

void OptionSet::Int32(std::int32_t* target, std::string name, std::int32_t value,
                      std::string help) {
  *target = value;
  options_[std::move(name)] = Option{Kind::kInt32, target, std::move(help), std::to_string(value)};
}

void OptionSet::Int64(std::int64_t* target, std::string name, std::int64_t value,
                      std::string help) {
  *target = value;
  options_[std::move(name)] = Option{Kind::kInt64, target, std::move(help), std::to_string(value)};
}

void OptionSet::Bool(bool* target, std::string name, bool value, std::string help) {
  *target = value;
  options_[std::move(name)] =
      Option{Kind::kBool, target, std::move(help), value ? "true" : "false"};
}

void OptionSet::Func(std::string name, std::string typeWord, std::string help, Reader read,
                     Echo echo) {
  // There is no target, so set has to call read for this kind; the empty default text keeps Usage
  // from showing a default.
  options_[std::move(name)] =
      Option{Kind::kFunc, nullptr, std::move(help), "", std::move(typeWord), std::move(read), echo};
}

// Converts value by the option's kind and stores it; on false, opt.target has not been written and
// error holds the line to show. The target is an untyped pointer, so the cast for each kind must
// match the type its defining method took.
bool OptionSet::set(const std::string& name, Option& opt, const std::string& value,
                    std::string& error) {
  if (opt.kind == Kind::kString) {
    *static_cast<std::string*>(opt.target) = value;
    return true;
  }
  if (opt.kind == Kind::kFunc) {
    std::string reason = opt.read(value);
    if (reason.empty()) return true;
    error = opt.echo == Echo::kValue
                ? fmt::format("invalid value {} for flag -{}: {}", quote(value), name, reason)
                : fmt::format("invalid value for flag -{}: {}", name, reason);
    return false;
  }
  if (opt.kind == Kind::kBool) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool v = false;
    if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
      v = true;
    } else if (std::find(std::begin(no), std::end(no), value) == std::end(no)) {
      error = fmt::format("invalid value {} for flag -{}: parse error", quote(value), name);
      return false;
    }
    *static_cast<bool*>(opt.target) = v;
    return true;
  }
  std::int64_t v = 0;
  std::string reason;
  if (!ParseInteger(value, opt.kind == Kind::kInt32 ? 32 : 64, v, reason)) {
    error = fmt::format("invalid value {} for flag -{}: {}", quote(value), name, reason);
    return false;
  }
  if (opt.kind == Kind::kInt32) {
    *static_cast<std::int32_t*>(opt.target) = static_cast<std::int32_t>(v);
  } else {
    *static_cast<std::int64_t*>(opt.target) = v;
  }
  return true;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as non-options too; rest_ begins with the argument
    // that stopped the parse.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Status::kError, "bad flag syntax: " + arg};
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so -name=a=b gives the value a=b, and -name= gives an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the table has no such name, so a program may define its own -h.
      if (name == "help" || name == "h") return {Status::kHelp, ""};
      return {Status::kError, "flag provided but not defined: -" + name};
    }
    if (!hasValue) {
      if (it->second.kind == Kind::kBool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return {Status::kError, "flag needs an argument: -" + name};
        // Taken whatever it looks like: -name -5 reads -5 as the value. Moving the index keeps it
        // from being parsed as an option next.
        value = args[++i];
      }
    }
    std::string error;
    if (!set(name, it->second, value, error)) return {Status::kError, error};
  }
  return {};
}

std::string OptionSet::RestText(const std::function<std::string(std::string_view)>& show) const {
  static constexpr std::string_view hidden = "<hidden>";
  std::string out;
  auto add = [&out](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  for (std::size_t i = 0; i < rest_.size(); ++i) {
    const std::string& arg = rest_[i];
    const Option* opt = nullptr;
    std::string_view name;
    std::size_t eq = std::string::npos;
    if (arg.size() >= 2 && arg[0] == '-' && arg != "--") {
      name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
      eq = name.find('=');
      if (auto it = options_.find(std::string(name.substr(0, eq))); it != options_.end()) {
        opt = &it->second;
      }
    }
    const bool secret = opt != nullptr && opt->echo == Echo::kHidden;
    if (secret && eq != std::string::npos) {
      // Keeps the dashes, the name and the "=": for --key=abc, 9 - 7 + 3 + 1 leaves the 6
      // characters of --key= before the placeholder.
      add(show(arg.substr(0, arg.size() - name.size() + eq + 1) + std::string(hidden)));
      continue;
    }
    add(show(arg));
    // The next argument is this option's value, as Parse would take it.
    if (opt != nullptr && opt->kind != Kind::kBool && eq == std::string::npos &&
        i + 1 < rest_.size()) {
      // Steps over the value, so that one beginning with "-" is not looked up as an option.
      ++i;
      if (secret) {
        add(hidden);
      } else {
        add(show(rest_[i]));
      }
    }
  }
  return out;
}

std::string OptionSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, opt] : options_) {
    std::string line = "  -" + name;
    switch (opt.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt32:
      case Kind::kInt64: line += " int"; break;
      case Kind::kBool: break;
      case Kind::kFunc: line += " " + opt.typeWord; break;
    }
    line += "\n    \t";
    line += opt.help;
    // Judged by the text recorded at definition, not by the variable, which Parse may have changed
    // by now.
    bool zero = opt.kind == Kind::kString || opt.kind == Kind::kFunc ? opt.defaultText.empty()
                : opt.kind == Kind::kBool                            ? opt.defaultText == "false"
                                                                     : opt.defaultText == "0";
    if (!zero) {
      line += opt.kind == Kind::kString ? fmt::format(" (default {})", quote(opt.defaultText))
                                        : fmt::format(" (default {})", opt.defaultText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quayc
