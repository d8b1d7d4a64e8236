// The command line: the input is split at NUL bytes into arguments and parsed
// with the program's own options; each argument is also read as an integer
// of both widths the options use, as a header, as a rate and as a URL.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cmd/quayc/client_downloader.h"
#include "cmd/quayc/option_parser.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/transfer/http_client.h"
#include "cmd/quayc/transfer/rate_limit.h"
#include "cmd/quayc/transfer/request_headers.h"
#include "fuzz/check.h"

namespace {

// Plain decimal: an optional sign, then digits without a leading zero.
bool plainDecimal(std::string_view s) {
  // One sign at most is dropped, so "+-5" fails in the loop below and a lone "-" fails as empty.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // This turns away "0" itself as well as "007"; such texts skip the comparison with from_chars.
  if (s.empty() || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks ParseInteger twice over: first that value and reason agree with the result for any text,
// then, for plain decimal, against std::from_chars as an independent reading. bits is 32 or 64,
// while value is 64 bits wide in both cases, so the narrower range has to be checked by hand.
void fuzzInteger(std::string_view text, int bits) {
  std::int64_t value = 0;
  std::string reason;
  const bool ok = quayc::ParseInteger(text, bits, value, reason);
  if (ok) {
    fuzz::Check(reason.empty(), "an accepted integer has no reason");
    if (bits == 32) {
      fuzz::Check(value >= std::numeric_limits<std::int32_t>::min() &&
                      value <= std::numeric_limits<std::int32_t>::max(),
                  "an accepted 32-bit integer fits 32 bits");
    }
  } else {
    fuzz::Check(reason == "parse error" || reason == "value out of range",
                "a refused integer says why");
  }
  // Plain decimal text must read as the standard library reads it.
  if (plainDecimal(text)) {
    // plainDecimal has already ensured at least one digit, so digits[0] exists. from_chars takes a
    // leading '-' but not a '+', hence only the plus is removed.
    std::string_view digits = text;
    if (digits[0] == '+') digits.remove_prefix(1);
    std::int64_t expected = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    // All digits must be consumed without overflow, and for 32 bits the value must also lie in the
    // narrower range: 2147483648 fits at 64 bits but not at 32, while -2147483648 fits both.
    const bool fits = ec == std::errc() && end == digits.data() + digits.size() &&
                      (bits == 64 || (expected >= std::numeric_limits<std::int32_t>::min() &&
                                      expected <= std::numeric_limits<std::int32_t>::max()));
    fuzz::Check(ok == fits, "plain decimal is accepted exactly when it fits");
    if (ok) fuzz::Check(value == expected, "plain decimal reads as its value");
    // The text is well formed here, so "parse error" would be the wrong reason.
    if (!ok) fuzz::Check(reason == "value out of range", "too large a decimal is out of range");
  }
}

void fuzzHeader(const std::string& text) {
  transfer::Header h;
  const std::string reason = transfer::ParseHeader(text, h);
  // A non-empty reason means refusal, and h is then left unexamined.
  if (!reason.empty()) return;
  fuzz::Check(!h.Name.empty(), "an accepted header has a name");
  fuzz::Check(!report::HoldsControl(h.Name) && !report::HoldsControl(h.Value),
              "an accepted header holds no control character");
}

void fuzzRate(const std::string& text) {
  std::string reason;
  const auto rate = transfer::ParseRate(text, reason);
  if (rate) {
    // Zero counts as an accepted rate, so acceptance is told by the optional holding a value, not
    // by the number.
    fuzz::Check(*rate >= 0 && *rate <= transfer::kMaxRate, "an accepted rate is within the limit");
    fuzz::Check(reason.empty(), "an accepted rate has no reason");
  } else {
    fuzz::Check(reason == "parse error" || reason == "value out of range",
                "a refused rate says why");
  }
}

void fuzzUrl(const std::string& text) {
  // A true result is an error, so the function goes on only with an accepted URL, which
  // CheckScheme must then accept too.
  if (transfer::CheckUrl(text)) return;
  fuzz::Check(!transfer::CheckScheme(text), "an accepted URL is http or https");
}

}  // namespace

// Everything is built anew for each input, so no option value carries over from one run to the
// next. The arguments go through one OptionSet together, then singly through the value parsers,
// which reaches those parsers even when the command line as a whole is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    // Stepping over the NUL makes each pass shorten the text, so the loop ends. "a\0\0b" gives
    // "a", "" and "b", while a trailing NUL adds no empty argument: "a\0" gives just "a".
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  }

  // The same options, defaults and shared variable as the program's.
  std::string url, file;
  std::int32_t threads = 0;
  std::int64_t max = 0;
  std::vector<transfer::Header> headers;
  bool json = false;
  std::int64_t rate = 0;
  quayc::OptionSet set;
  set.Func(
      "header", "string", "request header",
      [&headers](const std::string& value) {
        transfer::Header h;
        std::string refused = transfer::ParseHeader(value, h);
        // Only an accepted header is kept; the returned text is empty for acceptance and otherwise
        // carries the reason.
        if (refused.empty()) headers.push_back(std::move(h));
        return refused;
      },
      quayc::OptionSet::Echo::kHidden);
  set.Bool(&json, "json", false, "JSON lines");
  set.Func("limit-rate", "rate", "cap", [&rate](const std::string& value) {
    std::string refused;
    // A refused rate leaves the variable as it was.
    if (auto r = transfer::ParseRate(value, refused)) rate = *r;
    return refused;
  });
  // Bound to the same variable as -s below, so both names set one limit.
  set.Int64(&max, "m", 0, "max download bytes");
  set.String(&file, "o", quayc::NullDevice(), "save to filename");
  set.Int64(&max, "s", 0, "download bytes at");
  set.Int32(&threads, "t", 3, "download thread number");
  std::int32_t tries = 0;
  set.Int32(&tries, "tries", 0, "attempts");
  set.String(&url, "u", "", "http[s] link url");

  const quayc::OptionSet::Outcome outcome = set.Parse(args);
  switch (outcome.status) {
    case quayc::OptionSet::Status::kOk: {
      const auto& rest = set.Rest();
      // Must come before the loop: were rest the longer, the unsigned subtraction in the index
      // would wrap around.
      fuzz::Check(rest.size() <= args.size(), "the rest is part of the arguments");
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // With five arguments and two left over, rest[0] must equal args[3] and rest[1] args[4].
        fuzz::Check(rest[i] == args[args.size() - rest.size() + i],
                    "the rest is the tail of the arguments");
      }
      // What the line of ignored arguments shows is an argument as given,
      // or an option's name before its hidden value: never such a value.
      set.RestText([&rest](std::string_view shown) {
        const bool whole = std::find(rest.begin(), rest.end(), shown) != rest.end();
        const bool named = shown.ends_with("=<hidden>") && shown.starts_with("-");
        fuzz::Check(whole || named, "only an argument or a hidden value's option is shown");
        return std::string(shown);
      });
      break;
    }
    case quayc::OptionSet::Status::kHelp:
      fuzz::Check(outcome.error.empty(), "help carries no error");
      break;
    case quayc::OptionSet::Status::kError:
      fuzz::Check(!outcome.error.empty(), "an error has its line");
      break;
  }
  // Asked for after every outcome, so a failed or cut short parse must leave the options listable.
  fuzz::Check(!set.Usage("rapt").empty(), "the usage lists the options");

  for (const std::string& arg : args) {
    fuzzInteger(arg, 32);
    fuzzInteger(arg, 64);
    fuzzHeader(arg);
    fuzzRate(arg);
    fuzzUrl(arg);
  }
  return 0;
}
