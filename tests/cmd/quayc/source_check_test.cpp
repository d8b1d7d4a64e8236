/*
 * Checks how another source's answer is matched against the version read from a first probe. The
 * probe's head yields the reference version; each row then gives CheckSource a different head and
 * expects both a verdict and its exact reason. The rows fix the order of the evidence: a bad
 * status, ignored ranges or a wrong length refuses the source even if its digest is equal, a
 * digest known on both sides outranks the ETag, and a matching length alone is the weakest
 * acceptance.
 */
#include "cmd/quayc/source_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quayc::SourceCheck;
using Result = SourceCheck::Result;

// Feeds the lines as they would arrive, each with its CRLF, then the empty line that ends a header
// section.
http::ResponseHead head(const std::vector<std::string>& lines) {
  http::ResponseHead h;
  for (const std::string& l : lines) h.Feed(l + "\r\n");
  h.Feed("\r\n");
  return h;
}

// sha-256 of "a" and of "b", as a Repr-Digest field names them.
constexpr const char* kDigestA = "Repr-Digest: sha-256=:ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=:";
constexpr const char* kDigestB = "Repr-Digest: sha-256=:PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0=:";

TEST(CheckSource, AnotherSourceIsUsedOnlyForTheSameFile) {
  const http::ResponseHead probeHead =
      head({"HTTP/1.1 200 OK", "Content-Length: 1000", "ETag: \"v1\"", kDigestA});
  auto [version, err] = quayc::ReadVersion(probeHead, "http://a/f", false, 0);
  ASSERT_FALSE(err);
  version.Digests = http::WholeFileDigests(probeHead);
  // Same length and ETag but no digests, so the rows using it show what the ETag decides by
  // itself.
  quayc::Version bare = version;
  bare.Digests.clear();
  const std::string range = "Content-Range: bytes 0-0/1000";
  struct Case {
    const char* name;
    const quayc::Version* version;
    std::vector<std::string> lines;
    Result result;
    const char* why;
  };
  const Case cases[] = {
      {"an equal digest", &version, {"HTTP/1.1 206", range, "ETag: \"other\"", kDigestA},
       Result::kByDigest, "the sha256 digest"},
      {"a digest that differs, the same ETag", &version,
       {"HTTP/1.1 206", range, "ETag: \"v1\"", kDigestB}, Result::kRefused,
       "its sha256 digest differs"},
      {"the same strong ETag", &bare, {"HTTP/1.1 206", range, "ETag: \"v1\""}, Result::kByETag,
       "ETag \"v1\""},
      {"the same weak ETag proves nothing", &bare, {"HTTP/1.1 206", range, "ETag: W/\"v1\""},
       Result::kByLength, "its length alone"},
      {"another ETag (another farm)", &bare, {"HTTP/1.1 206", range, "ETag: \"v9\""},
       Result::kByLength, "its length alone"},
      {"no digest there, no common one", &version, {"HTTP/1.1 206", range},
       Result::kByLength, "its length alone"},
      {"another length", &version, {"HTTP/1.1 206", "Content-Range: bytes 0-0/999", kDigestA},
       Result::kRefused, "it declares 999 bytes, not 1000"},
      {"no total", &version, {"HTTP/1.1 206", "Content-Range: bytes 0-0/*"}, Result::kRefused,
       "its answer names no length"},
      {"ranges ignored", &version, {"HTTP/1.1 200 OK", "Content-Length: 1000"}, Result::kRefused,
       "it ignores ranges"},
      {"not found", &version, {"HTTP/1.1 404 Not Found"}, Result::kRefused,
       "it answers HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceCheck check = quayc::CheckSource(*c.version, head(c.lines));
    EXPECT_EQ(check.result, c.result);
    EXPECT_EQ(check.Why, c.why);
  }
  // With no declared length in the reference, the answer's total of 1000 has nothing to be
  // compared with, so the source is not usable although its head is one that passes above.
  quayc::Version unknown = version;
  unknown.Declared = -1;
  EXPECT_FALSE(quayc::CheckSource(unknown, head({"HTTP/1.1 206", range})).Usable());
}

}  // namespace
