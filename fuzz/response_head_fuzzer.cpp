// The response heads a server sends, as libcurl's header callback hands them
// over: one line at a time, each with its line break. Every field the
// downloader reads is then looked up and, for Content-Range, parsed, and
// what the head read of its fields is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quayc/http/response_head.h"
#include "fuzz/check.h"

namespace {

void checkRange(std::string_view value) {
  auto range = http::ParseContentRange(value);
  if (!range) return;
  fuzz::Check(range->Bytes.Begin >= 0, "a range starts at or after 0");
  fuzz::Check(range->Bytes.End && *range->Bytes.End > range->Bytes.Begin,
              "a range is closed and not empty");
  fuzz::Check(!range->Total || *range->Total >= *range->Bytes.End, "the total lies past the range");
}

void lookUpFields(const http::ResponseHead& head) {
  for (std::string_view name : {"content-range", "Content-Length", "transfer-encoding",
                                "content-disposition", "location"}) {
    if (auto value = head.Field(name)) {
      fuzz::Check(value->find('\n') == std::string::npos, "a field value is one line");
      if (name == "content-range") checkRange(*value);
    }
  }
  // What the rules read of a complete head: a length is declared or the
  // answer invalid, never both, and a declared one is a byte count.
  const http::BodyLength& length = head.Length();
  fuzz::Check(!(length.Declared && length.Invalid), "a length is declared or invalid");
  fuzz::Check(!length.Declared || *length.Declared >= 0, "a declared length is not negative");
  if (length.Invalid) {
    fuzz::Check(length.Invalid.Message().find('\n') == std::string::npos,
                "an invalid length is said in one line");
  }
  const std::string status = head.StatusText();
  fuzz::Check(status.starts_with("HTTP "), "the status text names HTTP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRange(text);

  http::ResponseHead head;
  // Only the first line of a response (the first fed, or the first after a
  // blank line) is its status line; a later "HTTP/..." line is not.
  bool atStart = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::size_t length = eol == std::string_view::npos ? text.size() : eol + 1;
    const auto line = head.Feed(text.substr(0, length));
    text.remove_prefix(length);
    fuzz::Check(line != http::ResponseHead::Line::kStatus || atStart,
                "a status line only starts a response");
    atStart = line == http::ResponseHead::Line::kEnd;
    if (line == http::ResponseHead::Line::kEnd && head.Range()) {
      fuzz::Check(*head.Range() == http::ParseContentRange(*head.Field("content-range")),
                  "the head's range is its Content-Range as parsed");
    }
    if (line == http::ResponseHead::Line::kEnd && head.FinalEnd()) {
      fuzz::Check(head.Status() >= 200, "a final head has a final status");
    }
    lookUpFields(head);
  }
  return 0;
}
