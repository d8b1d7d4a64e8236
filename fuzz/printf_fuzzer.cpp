// Log message formatting with hostile formats: any bytes as the format, and
// up to eight arguments of mixed types whose kinds and values come from the
// input. The same format then goes through a logger (text or JSON records)
// that writes to a writer discarding everything.
//
// Input layout (FuzzedDataProvider): the argument kinds and numbers are taken
// from the end of the input, the format is what remains at the front. String
// arguments are slices of the format, so they hold the same hostile bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "util/core/error.h"
#include "util/core/io.h"
#include "util/scribe/logger.h"
#include "util/scribe/printf.h"

namespace {

constexpr std::size_t maxArgs = 8;

// A type fmt cannot format: printed by its type name.
struct opaque {
  int value = 0;
};

enum class shade : std::int16_t { dark = -1, light = 1 };

enum class argKind : std::uint8_t {
  int32,
  int64,
  uint32,
  uint64,
  int8,
  uint16,
  float64,
  float32,
  boolean,
  character,
  string,
  cString,
  error,
  noError,
  nullPointer,
  pointer,
  opaqueValue,
  charArray,
  json,
  enumValue,
};
constexpr int argKinds = static_cast<int>(argKind::enumValue) + 1;

// Where a text's bytes lie in the format.
struct slice {
  std::uint16_t offset = 0;
  std::uint8_t length = 0;

  std::string_view of(std::string_view format) const {
    const std::size_t at = format.empty() ? 0 : offset % format.size();
    return format.substr(at, length);
  }
};

// One argument as read from the input, before the format is known.
struct argPlan {
  argKind kind = argKind::int32;
  std::uint64_t bits = 0;  // the value's bit pattern, cut to the type's width
  slice text;
};

// What the Logf calls take besides the format.
struct logfPlan {
  bool json = false;
  int level = 4;
  int shape = 0;
  std::uint64_t bits = 0;
  std::uint64_t floatBits = 0;
  slice first, second;
};

argPlan readArg(FuzzedDataProvider& in) {
  argPlan plan;
  plan.kind = static_cast<argKind>(in.ConsumeIntegralInRange(0, argKinds - 1));
  plan.bits = in.ConsumeIntegral<std::uint64_t>();
  plan.text.offset = in.ConsumeIntegral<std::uint16_t>();
  plan.text.length = in.ConsumeIntegralInRange<std::uint8_t>(0, 64);
  return plan;
}

// The arguments of one input, with the storage their printfArgs refer to.
class arguments {
 public:
  void Add(const argPlan& plan, std::string_view format) {
    const std::size_t i = count_++;
    reduced_[i] = make(plan, format, i);
  }
  std::span<const scribe::printfArg> Reduced() const { return {reduced_.data(), count_}; }

 private:
  template <typename T>
  static T narrow(std::uint64_t bits) {
    return static_cast<T>(bits);
  }

  scribe::printfArg make(const argPlan& plan, std::string_view format, std::size_t i) {
    using scribe::printfArg;
    const std::string_view text = plan.text.of(format);
    switch (plan.kind) {
      case argKind::int32: return printfArg::From(narrow<int>(plan.bits));
      case argKind::int64: return printfArg::From(narrow<long long>(plan.bits));
      case argKind::uint32: return printfArg::From(narrow<unsigned>(plan.bits));
      case argKind::uint64: return printfArg::From(plan.bits);
      case argKind::int8: return printfArg::From(narrow<std::int8_t>(plan.bits));
      case argKind::uint16: return printfArg::From(narrow<std::uint16_t>(plan.bits));
      // Every bit pattern: NaNs, infinities and subnormals included.
      case argKind::float64: return printfArg::From(std::bit_cast<double>(plan.bits));
      case argKind::float32:
        return printfArg::From(std::bit_cast<float>(narrow<std::uint32_t>(plan.bits)));
      case argKind::boolean: return printfArg::From((plan.bits & 1) != 0);
      case argKind::character: return printfArg::From(narrow<char>(plan.bits));
      case argKind::string: strings_[i] = text; return printfArg::From(strings_[i]);
      case argKind::cString: strings_[i] = text; return printfArg::From(strings_[i].c_str());
      case argKind::error:
        errors_[i] = core::Error::New(std::string(text));
        return printfArg::From(errors_[i]);
      case argKind::noError: return printfArg::From(core::Error());
      case argKind::nullPointer: return printfArg::From(nullptr);
      case argKind::pointer: return printfArg::From(static_cast<const int*>(&pointee_));
      case argKind::opaqueValue: return printfArg::From(opaque{narrow<int>(plan.bits)});
      case argKind::charArray: {
        // Not terminated: the array's end is the string's end.
        std::fill(std::begin(raw_[i]), std::end(raw_[i]), 'x');
        std::copy_n(text.begin(), std::min(text.size(), sizeof raw_[i]), raw_[i]);
        return printfArg::From(raw_[i]);
      }
      case argKind::json:
        if ((plan.bits & 1) != 0) return printfArg::From(nlohmann::json(std::string(text)));
        return printfArg::From(nlohmann::json{{std::string(text), narrow<int>(plan.bits)}});
      case argKind::enumValue: return printfArg::From(static_cast<shade>(plan.bits));
    }
    return {};
  }

  std::array<std::string, maxArgs> strings_;
  std::array<core::Error, maxArgs> errors_;
  char raw_[maxArgs][6] = {};
  int pointee_ = 0;
  std::array<scribe::printfArg, maxArgs> reduced_;
  std::size_t count_ = 0;
};

void fuzzSprintf(std::string_view format, std::span<const scribe::printfArg> args) {
  std::string out;
  try {
    out = scribe::sprintfArgs(format, args);
  } catch (const std::bad_alloc&) {
    return;
  } catch (...) {
    fuzz::Check(false, "formatting throws nothing but bad_alloc");
  }
  const std::string_view literal = format.substr(0, format.find('%'));
  fuzz::Check(std::string_view(out).starts_with(literal), "the text before the first verb is kept");
  if (args.empty() && literal.size() == format.size()) {
    fuzz::Check(out == format, "a format without verbs or arguments is its own text");
  }
}

// Keeps the end of what was written, so that a record can be checked for
// having been written whole.
class discardingWriter final : public core::Writer {
 public:
  core::IoResult Write(std::string_view bytes) override {
    if (!bytes.empty()) {
      last_ = bytes.back();
      written_ += bytes.size();
    }
    return {bytes.size(), core::Error()};
  }
  std::size_t Written() const { return written_; }
  char Last() const { return last_; }

 private:
  std::size_t written_ = 0;
  char last_ = 0;
};

struct logTarget {
  discardingWriter writer;
  std::unique_ptr<scribe::Logger> logger = scribe::New(writer);
};

// Logf at a level that passes (error, warning or info; never fatal, which
// ends the process, nor debug, which walks the stack), with arguments of
// fixed types whose values and texts come from the input.
void fuzzLogf(const logfPlan& plan, std::string_view format) {
  static logTarget target;
  scribe::Logger& logger = *target.logger;
  logger.SetFormatter(plan.json ? logger.RegisteredFormatter("json") : nullptr);
  const auto level = static_cast<scribe::Level>(plan.level);
  const std::string first(plan.first.of(format));
  const std::string second(plan.second.of(format));
  const std::size_t before = target.writer.Written();
  switch (plan.shape) {
    case 0: logger.Logf(level, format); break;
    case 1:
      logger.Logf(level, format, static_cast<std::int64_t>(plan.bits),
                  std::bit_cast<double>(plan.floatBits), first, core::Error::New(second),
                  second.c_str(), opaque{});
      break;
    default:
      logger.Logf(level, format, scribe::Columns{{first, second}}, static_cast<int>(plan.bits),
                  first);
      break;
  }
  fuzz::Check(target.writer.Written() > before, "a record that passes the level is written");
  fuzz::Check(target.writer.Last() == '\n', "a record ends its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::array<argPlan, maxArgs> plans;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, maxArgs);
  for (std::size_t i = 0; i < count; ++i) plans[i] = readArg(in);
  logfPlan logf;
  logf.json = in.ConsumeBool();
  logf.level = in.ConsumeIntegralInRange(2, 4);
  logf.shape = in.ConsumeIntegralInRange(0, 2);
  logf.bits = in.ConsumeIntegral<std::uint64_t>();
  logf.floatBits = in.ConsumeIntegral<std::uint64_t>();
  logf.first = {in.ConsumeIntegral<std::uint16_t>(),
                in.ConsumeIntegralInRange<std::uint8_t>(0, 64)};
  logf.second = {in.ConsumeIntegral<std::uint16_t>(),
                 in.ConsumeIntegralInRange<std::uint8_t>(0, 64)};
  const std::string format = in.ConsumeRemainingBytesAsString();

  arguments args;
  for (std::size_t i = 0; i < count; ++i) args.Add(plans[i], format);
  fuzzSprintf(format, args.Reduced());
  fuzzLogf(logf, format);
  return 0;
}
