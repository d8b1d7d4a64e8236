// Formatters write a whole record in place of the text line: the Formatter
// interface and JSONFormatter, one JSON object per record. A JSONFormatter is
// safe from any number of threads: its encoder cache has a read-write lock
// and records are written one at a time.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/core/io.h"
#include "util/scribe/level.h"
#include "util/scribe/log.h"

namespace scribe {

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes the record to w; true when it did, false when the record could
  // not be formatted (nothing was written then). Must not throw.
  virtual bool Format(core::Writer& w, const Log& log) = 0;
  // A formatter like this one, changed by the options the implementation
  // understands; options it does not understand are ignored.
  virtual std::shared_ptr<Formatter> Options(const std::vector<std::any>& options) const = 0;
  // The formatter's name.
  virtual std::string String() const = 0;
};

// One JSON object per record, followed by a line feed, in one write. Members
// in this order: "timestamp" (left out when 0), "level" (the level's name),
// "message", "columns" (members sorted by name; left out when none or empty),
// "stacktrace" (objects with "function" and "source"; left out when empty).
// "<", ">" and "&" inside strings are written as \u003c, \u003e, \u0026;
// invalid UTF-8 becomes U+FFFD. A record whose level has no name, or whose
// columns hold a number that is not finite, is not formatted.
class JSONFormatter final : public Formatter {
 public:
  explicit JSONFormatter(std::string indent = {}) : Indent(std::move(indent)) {}

  // Indentation of one nesting level: empty gives one compact line per
  // record; otherwise every member and element has a line of its own. Read
  // when a level's encoder is made: set it before the first record.
  std::string Indent;

  // The record is written to the writer of the first record of the same
  // level ever formatted here, whatever writer it comes with: each level's
  // encoder stays bound to its first writer, which must outlive this
  // formatter.
  bool Format(core::Writer& w, const Log& log) override;
  // A new JSONFormatter whose Indent is the last text option (std::string,
  // std::string_view or const char*) given, else this one's.
  std::shared_ptr<Formatter> Options(const std::vector<std::any>& options) const override;
  // "json".
  std::string String() const override { return "json"; }

 private:
  // Writes the records of one level: bound to one writer and one indent.
  struct encoder {
    core::Writer* w;
    std::string indent;
  };

  std::map<Level, std::shared_ptr<const encoder>> encoders;  // guarded by mu
  std::shared_mutex mu;
  // Held for the one write of each record, so that records come out whole
  // and one after another (the text is built before, without it). Lock
  // order: mu is never held while taking encMu.
  std::mutex encMu;
};

}  // namespace scribe
