#include "cmd/quays/env/config.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "util/core/file.h"
#include "util/scribe/level.h"

namespace env {
namespace {

using json = nlohmann::json;

constexpr std::string_view defaultPath = "./config.json";

// A configuration holds a few short settings; anything near this size is
// not one.
constexpr std::size_t maxConfigBytes = 1 << 20;

// The JSON reader skips a UTF-8 byte-order mark on its own; a file that
// starts with one is not a JSON text, so it is refused before the reader runs.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Folds a key for matching it to a field without regard to letter case, by
// Unicode simple case folding. Every field key is ASCII, and the only
// non-ASCII characters that fold together with an ASCII letter are U+017F
// (long s, with s) and U+212A (Kelvin sign, with k); any other byte is kept,
// and a key holding one can then match no field.
std::string foldKey(std::string_view key) {
  static constexpr std::string_view longS = "\xC5\xBF";
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::string_view rest = key.substr(i);
    if (rest.starts_with(longS)) {
      folded += 's';
      i += longS.size();
    } else if (rest.starts_with(kelvin)) {
      folded += 'k';
      i += kelvin.size();
    } else {
      char c = key[i++];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      folded += c;
    }
  }
  return folded;
}

enum class field { none, logLevel, logFile, logRolling, server, listen, publicDir };

field configField(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "loglevel") return field::logLevel;
  if (folded == "logfile") return field::logFile;
  if (folded == "logrolling") return field::logRolling;
  if (folded == "server") return field::server;
  return field::none;
}

field serverField(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "listen") return field::listen;
  if (folded == "public") return field::publicDir;
  return field::none;
}

// Decodes the events of one JSON value into a Config, in document order, so
// that a key met again (in any letter case) overrides the earlier value, a
// second "server" object adds to the first, and null leaves a field as it is
// ("server": null drops the section). A value of the wrong type is noted and
// decoding goes on to the end of the value: a syntax error found later is
// the one reported, since the text then is not JSON at all.
class configDecoder final : public json::json_sax_t {
 public:
  explicit configDecoder(Config& config) : config_(config) {}

  // The decoding failure, empty when the value decoded cleanly.
  const std::string& failure() const { return syntaxError_.empty() ? typeError_ : syntaxError_; }

  bool null() override { return scalar(kind::null); }
  bool boolean(bool value) override {
    if (!skip_ && scope_ == scope::config && pending_ == field::logRolling) {
      config_.LogRolling = value;
      return true;
    }
    return scalar(kind::boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(kind::number); }
  bool number_unsigned(number_unsigned_t) override { return scalar(kind::number); }
  bool number_float(number_float_t, const string_t&) override { return scalar(kind::number); }
  bool binary(binary_t&) override { return scalar(kind::string); }
  bool string(string_t& value) override {
    if (!skip_) {
      if (std::string* target = stringTarget()) {
        *target = std::move(value);
        return true;
      }
    }
    return scalar(kind::string);
  }

  bool start_object(std::size_t) override {
    if (skip_) return enterSkipped();
    if (scope_ == scope::top) {
      scope_ = scope::config;
      return true;
    }
    if (scope_ == scope::config && pending_ == field::server) {
      if (!config_.Server) config_.Server.emplace();
      scope_ = scope::server;
      pending_ = field::none;
      return true;
    }
    if (wanted() != field::none) mistyped(kind::object);
    return enterSkipped();
  }
  bool start_array(std::size_t) override {
    if (skip_) return enterSkipped();
    if (scope_ == scope::top || wanted() != field::none) mistyped(kind::array);
    return enterSkipped();
  }
  bool end_object() override {
    if (skip_) return leaveSkipped();
    scope_ = scope_ == scope::server ? scope::config : scope::done;
    pending_ = field::none;
    return true;
  }
  bool end_array() override { return leaveSkipped(); }

  bool key(string_t& name) override {
    if (skip_) return true;
    pending_ = scope_ == scope::server ? serverField(name) : configField(name);
    pendingKey_ = scope_ == scope::server ? "server." + name : name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntaxError_ = ex.what();
    return false;
  }

 private:
  enum class scope { top, config, server, done };
  enum class kind { null, boolean, number, string, array, object };

  static std::string_view kindName(kind k) {
    static constexpr std::array<std::string_view, 6> names = {
        "null", "true or false", "a number", "a string", "an array", "an object"};
    return names[static_cast<std::size_t>(k)];
  }

  // The field the next value of the current object is meant for.
  field wanted() const { return scope_ == scope::top ? field::none : pending_; }

  std::string* stringTarget() {
    if (scope_ == scope::config) {
      if (pending_ == field::logLevel) return &config_.LogLevel;
      if (pending_ == field::logFile) return &config_.LogFile;
    } else if (scope_ == scope::server) {
      if (pending_ == field::listen) return &config_.Server->Listen;
      if (pending_ == field::publicDir) return &config_.Server->Public;
    }
    return nullptr;
  }

  // A value other than a string for a string field, a boolean for the
  // boolean field, or an object for the sections; null is always accepted.
  bool scalar(kind k) {
    if (skip_ || k == kind::null) {
      if (!skip_ && scope_ == scope::config && pending_ == field::server) config_.Server.reset();
      return true;
    }
    if (scope_ == scope::top || wanted() != field::none) mistyped(k);
    return true;
  }

  void mistyped(kind k) {
    if (!typeError_.empty()) return;
    if (scope_ == scope::top) {
      typeError_ = "cannot decode " + std::string(kindName(k)) +
                   " as the configuration, which must be an object";
      return;
    }
    std::string_view want = "a string";
    if (pending_ == field::logRolling) want = "true or false";
    if (pending_ == field::server) want = "an object";
    typeError_ = "cannot decode " + std::string(kindName(k)) + " into \"" + pendingKey_ +
                 "\", which takes " + std::string(want);
  }

  bool enterSkipped() {
    ++skip_;
    return true;
  }
  bool leaveSkipped() {
    if (skip_) --skip_;
    return true;
  }

  Config& config_;
  scope scope_ = scope::top;
  int skip_ = 0;  // depth inside a container whose content is ignored
  field pending_ = field::none;
  std::string pendingKey_;
  std::string typeError_;
  std::string syntaxError_;
};

core::Error decode(const std::string& text, Config& config) {
  if (std::string_view(text).starts_with(byteOrderMark)) {
    return core::Error::New(
        "syntax error at line 1, column 1: a byte-order mark cannot start a JSON value");
  }
  try {
    configDecoder decoder(config);
    // Not strict: the reader stops after the first value and never looks at
    // what follows it.
    json::sax_parse(text, &decoder, json::input_format_t::json, /*strict=*/false);
    if (!decoder.failure().empty()) return core::Error::New(decoder.failure());
    return core::Error();
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
}

// Reads the whole file, up to maxConfigBytes: a larger one (or an endless
// one, such as a device) is refused once that many bytes have been read, so
// it costs neither the time nor the memory of reading it all.
std::pair<std::string, core::Error> readAll(core::File& file, const std::string& path) {
  std::string content;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [n, err] = file.Read(std::span<char>(chunk));
    content.append(chunk.data(), n);
    if (content.size() > maxConfigBytes) {
      return {std::string(),
              core::Error::New(path + " is larger than 1 MiB, too large for a configuration file")};
    }
    if (err == core::ErrEOF) return {std::move(content), core::Error()};
    if (err) return {std::string(), err};
  }
}

}  // namespace

std::string Config::GetLogLevel() const { return LogLevel.empty() ? "info" : LogLevel; }

std::string Config::GetLogFile() const { return LogFile; }

bool Config::IsLogRolling() const { return LogRolling; }

std::string UnknownLevelLine(const Config& config) {
  if (config.LogLevel.empty() || scribe::FindLevel(config.LogLevel)) return "";
  std::string names;
  for (const auto& [level, meta] : scribe::LevelTable()) {
    if (!names.empty()) names += ", ";
    names += meta->Name;
  }
  // Quoted as JSON, as the file wrote it: control characters escaped, and
  // bytes that are no UTF-8 replaced.
  const std::string quoted =
      json(config.LogLevel).dump(-1, ' ', false, json::error_handler_t::replace);
  return "logLevel " + quoted + " names no level, so nothing is logged; the levels are " + names;
}

std::pair<std::unique_ptr<Config>, core::Error> Load(std::string path) {
  if (path.empty()) path = defaultPath;
  auto config = std::make_unique<Config>();
  auto [file, openErr, failure] = core::File::Open(path, core::OpenMode{});
  if (openErr) {
    config->Server.emplace();
    return {std::move(config), core::Error()};
  }
  auto [text, readErr] = readAll(file, path);
  if (readErr) return {nullptr, readErr};
  if (core::Error err = decode(text, *config)) return {nullptr, err};
  if (!config->Server) config->Server.emplace();
  return {std::move(config), core::Error()};
}

}  // namespace env
