#include "cmd/quayc/output/resume_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quayc/http/digest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using http::ByteSpan;
using output::ResumeState;
using Ignored = output::LoadedState::Ignored;

constexpr const char* kUrl = "http://user:secret@127.0.0.1:8080/file.bin";
constexpr const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";

http::Identity id(std::string_view etag, std::string_view lastModified) {
  return http::Identity::From(etag, lastModified);
}

std::string sha256Hex(std::string_view text) {
  http::Hasher h(http::DigestAlgorithm::kSha256);
  h.Update(text);
  return http::HexOf(h.Final());
}

http::ExpectedDigest digest(http::DigestAlgorithm algorithm, char fill) {
  return {algorithm, std::string(http::DigestSize(algorithm), fill), "Repr-Digest"};
}

ResumeState sample() {
  ResumeState s = ResumeState::New(kUrl, 1000, -1, id("\"v1\"", kLastModified));
  s.Written = {{0, 100}, {500, 700}};
  return s;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The state file never holds a secret of the URL: neither its password nor
// its query, which for a signed link is the signature. The URL is told again
// by a hash of it with its password hidden, so a query's every byte counts
// (?id=5 is not ?id=6) and a new password does not.
TEST(ResumeState, NewKeepsTheUrlBareAndHashedAndAnyEntityTag) {
  ResumeState s = ResumeState::New(kUrl, 10, 0, id("W/\"weak\"", ""));
  EXPECT_EQ(s.Url, "http://127.0.0.1:8080/file.bin");
  EXPECT_EQ(s.UrlSha256, sha256Hex("http://user:***@127.0.0.1:8080/file.bin"));
  const ResumeState signed5 =
      ResumeState::New("https://u:pw@h/d?id=5&X-Amz-Signature=s3cr3t", 10, -1, id("", ""));
  EXPECT_EQ(signed5.Url, "https://h/d");
  EXPECT_EQ(signed5.Serialize().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(signed5.Serialize().find("pw"), std::string::npos);
  EXPECT_NE(signed5.UrlSha256,
            ResumeState::New("https://u:pw@h/d?id=6&X-Amz-Signature=s3cr3t", 10, -1, id("", ""))
                .UrlSha256);
  EXPECT_EQ(signed5.UrlSha256,
            ResumeState::New("https://u:other@h/d?id=5&X-Amz-Signature=s3cr3t", 10, -1, id("", ""))
                .UrlSha256);
  EXPECT_EQ(s.Cap, -1);
  EXPECT_EQ(s.ETag, "W/\"weak\"") << "a weak tag that differs later proves a change";
  EXPECT_EQ(ResumeState::New(kUrl, 10, 5, id(" \"strong\" ", "")).ETag, "\"strong\"");
  EXPECT_EQ(ResumeState::New(kUrl, 10, 5, id("", "")).Cap, 5);
}

TEST(ResumeState, SerializeThenParseGivesTheSameState) {
  ResumeState noValidators = ResumeState::New("http://h/x", -1, 4096, id("", ""));
  noValidators.Written = {{0, 4096}};
  ResumeState empty = ResumeState::New("http://h/y", 0, -1, id("", ""));
  // Bytes that are not UTF-8 cannot be stored as they are; New stores them
  // as the file will, so the state survives its round trip unchanged.
  ResumeState notUtf8 = ResumeState::New("http://h/\xff", 1, -1, id("", "Mon\xc3"));
  // An opaque tag keeps its bytes, whatever they are.
  ResumeState opaque = ResumeState::New("http://h/z", 1, -1, id("\"\xff\x01\xc3\xa9\"", ""));
  // The digests of the whole file, one per algorithm (the first given wins).
  ResumeState digests = ResumeState::New(
      "http://h/d", 1, -1, id("", ""),
      {digest(http::DigestAlgorithm::kSha256, '\x01'), digest(http::DigestAlgorithm::kMd5, 'x'),
       digest(http::DigestAlgorithm::kSha256, '\x02')});
  ASSERT_EQ(digests.Digests.size(), 2u);
  EXPECT_EQ(digests.Digests[0].Value, std::string(32, '\x01'));
  for (const ResumeState& s : {sample(), noValidators, empty, notUtf8, opaque, digests}) {
    SCOPED_TRACE(s.Serialize());
    auto [back, err] = ResumeState::Parse(s.Serialize());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(sample().Serialize(),
            "{\"version\":2,\"url\":\"http://127.0.0.1:8080/file.bin\",\"urlSha256\":\"" +
                sha256Hex("http://user:***@127.0.0.1:8080/file.bin") +
                "\",\"length\":1000,"
                "\"cap\":-1,\"etag\":\"\\\"v1\\\"\",\"lastModified\":\"Wed, 21 Oct 2015 07:28:00 "
                "GMT\",\"written\":[[0,100],[500,700]]}\n");
  EXPECT_EQ(ResumeState::New("http://h/", 5, -1,
                             id("\"\xc3\xa9"
                                "1\"",
                                ""))
                .Serialize(),
            "{\"version\":2,\"url\":\"http://h/\",\"urlSha256\":\"" + sha256Hex("http://h/") +
                "\",\"length\":5,\"cap\":-1,\"etag\":\"\","
                "\"opaqueEtag\":\"22c3a93122\",\"lastModified\":\"\",\"written\":[]}\n");
  EXPECT_NE(digests.Serialize().find("\"digests\":[{\"algorithm\":\"sha256\",\"value\":\"0101"),
            std::string::npos)
      << digests.Serialize();
}

// An ETag that is no entity tag is kept as the server sent it, apart from
// the entity tags, and names the version like one.
TEST(ResumeState, NewKeepsAnOpaqueTagAsSent) {
  for (const char* tag : {"\"\xc3\xa9"
                          "1\"",
                          "\"a\x01\"", "v1", "W/\"\xff\""}) {
    SCOPED_TRACE(testing::PrintToString(std::string(tag)));
    const ResumeState s = ResumeState::New(kUrl, 10, -1, id(tag, ""));
    EXPECT_EQ(s.ETag, "");
    EXPECT_EQ(s.OpaqueETag, tag);
    EXPECT_EQ(s.Saved().ETag, tag);
  }
  EXPECT_EQ(ResumeState::New(kUrl, 10, -1, id("\"v1\"", "")).OpaqueETag, "");
}

TEST(ResumeState, ParseRefusesWhatIsNotAWholeValidState) {
  // A valid document whose "written" member (and, for some cases, whose
  // other members) the cases replace.
  auto doc = [](std::string written, std::string head =
                                         "\"version\":1,\"url\":\"http://h/\","
                                         "\"length\":1000,\"cap\":-1") {
    return "{" + head + ",\"etag\":\"\",\"lastModified\":\"\",\"written\":" + written + "}";
  };
  const std::string valid = doc("[[0,10]]");
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the reason; nullptr when the text is valid
  };
  const Case cases[] = {
      {"valid", valid, nullptr},
      {"valid with an unknown member",
       doc("[]",
           "\"version\":1,\"url\":\"\",\"length\":-1,"
           "\"cap\":-1,\"later\":{\"x\":[1]}"),
       nullptr},
      {"truncated", valid.substr(0, valid.size() / 2), "parse error"},
      {"truncated to nothing", "", "parse error"},
      {"garbage",
       "\x7f"
       "ELF\x01\xff\xfe garbage",
       "parse error"},
      {"not an object", "[1,2,3]", "not a JSON object"},
      {"no version", "{\"url\":\"http://h/\"}", "no format version"},
      {"newer version", doc("[]", "\"version\":3,\"url\":\"http://h/\",\"length\":1,\"cap\":-1"),
       "format version 3 is newer than this build reads (2)"},
      {"the second version names its URL's hash",
       doc("[]",
           "\"version\":2,\"url\":\"http://h/\",\"urlSha256\":\"" + sha256Hex("x") +
               "\",\"length\":1,\"cap\":-1"),
       nullptr},
      {"the second version without the hash",
       doc("[]", "\"version\":2,\"url\":\"http://h/\",\"length\":1,\"cap\":-1"),
       "\"urlSha256\" is not a string"},
      {"a hash that is no SHA-256",
       doc("[]", "\"version\":2,\"url\":\"\",\"urlSha256\":\"abcd\",\"length\":1,\"cap\":-1"),
       "\"urlSha256\" is not a SHA-256"},
      {"a hash in upper case",
       doc("[]", "\"version\":2,\"url\":\"\",\"urlSha256\":\"" + std::string(64, 'A') +
                     "\",\"length\":1,\"cap\":-1"),
       "\"urlSha256\" is not a SHA-256"},
      {"a digest",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"digests\":[{\"algorithm\":"
                 "\"md5\",\"value\":\"" +
                     std::string(32, 'a') + "\"}]"),
       nullptr},
      {"a digest of another length",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"digests\":[{\"algorithm\":"
                 "\"md5\",\"value\":\"abcd\"}]"),
       "a digest is not an object of a known algorithm and its value"},
      {"a digest of an unknown algorithm",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"digests\":[{\"algorithm\":"
                 "\"crc32\",\"value\":\"abcd\"}]"),
       "a digest is not an object of a known algorithm and its value"},
      {"two digests of one algorithm",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"digests\":[{\"algorithm\":"
                 "\"md5\",\"value\":\"" +
                     std::string(32, 'a') + "\"},{\"algorithm\":\"md5\",\"value\":\"" +
                     std::string(32, 'b') + "\"}]"),
       "two digests of one algorithm"},
      {"digests that are no list",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"digests\":{}"),
       "\"digests\" is not an array"},
      {"version zero", doc("[]", "\"version\":0,\"url\":\"\",\"length\":1,\"cap\":-1"),
       "not a positive integer"},
      {"version as text", doc("[]", "\"version\":\"1\",\"url\":\"\",\"length\":1,\"cap\":-1"),
       "not a positive integer"},
      {"url not text", doc("[]", "\"version\":1,\"url\":7,\"length\":1,\"cap\":-1"),
       "\"url\" is not a string"},
      {"length below -1", doc("[]", "\"version\":1,\"url\":\"\",\"length\":-2,\"cap\":-1"),
       "\"length\" is not an integer"},
      {"length fractional", doc("[]", "\"version\":1,\"url\":\"\",\"length\":1.5,\"cap\":-1"),
       "\"length\" is not an integer"},
      {"length beyond 64 bits",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":18446744073709551615,\"cap\":-1"),
       "\"length\" is not an integer"},
      {"cap zero", doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":0"), "\"cap\" is 0"},
      {"an opaque tag",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":\"7631\""),
       nullptr},
      {"an opaque tag of an odd count of digits",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":\"763\""),
       "\"opaqueEtag\" is not a string of hexadecimal digit pairs"},
      {"an opaque tag not in hexadecimal",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":\"v1\""),
       "\"opaqueEtag\" is not a string of hexadecimal digit pairs"},
      {"an empty opaque tag",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":\"\""),
       "\"opaqueEtag\" is not a string of hexadecimal digit pairs"},
      {"an opaque tag that is a number",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":7"),
       "\"opaqueEtag\" is not a string of hexadecimal digit pairs"},
      {"an opaque tag that is an entity tag",
       doc("[]", "\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"opaqueEtag\":\"227622\""),
       "\"opaqueEtag\" is an entity tag, or given beside one"},
      {"an opaque tag beside an entity tag",
       "{\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"etag\":\"\\\"v\\\"\","
       "\"opaqueEtag\":\"7631\",\"lastModified\":\"\",\"written\":[]}",
       "\"opaqueEtag\" is an entity tag, or given beside one"},
      {"etag that is not an entity tag",
       "{\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"etag\":\"W/x\","
       "\"lastModified\":\"\",\"written\":[]}",
       "not an entity tag"},
      {"written missing",
       "{\"version\":1,\"url\":\"\",\"length\":1,\"cap\":-1,\"etag\":\"\","
       "\"lastModified\":\"\"}",
       "\"written\" is missing"},
      {"span not a pair", doc("[[0,10,20]]"), "not a pair of offsets"},
      {"span of text", doc("[[\"0\",\"10\"]]"), "not a pair of offsets"},
      {"negative span", doc("[[-5,10]]"), "empty or negative"},
      {"empty span", doc("[[5,5]]"), "empty or negative"},
      {"reversed span", doc("[[9,5]]"), "empty or negative"},
      {"unsorted", doc("[[100,200],[0,10]]"), "out of order or overlaps"},
      {"overlapping", doc("[[0,100],[50,150]]"), "out of order or overlaps"},
      {"past the length", doc("[[900,1001]]"), "ends past the file's 1000 bytes"},
      {"past the cap", doc("[[0,600]]", "\"version\":1,\"url\":\"\",\"length\":1000,\"cap\":500"),
       "ends past the file's 500 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, err] = ResumeState::Parse(c.text);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      // What a run reads it saves again, and the next run must read that.
      auto [again, againErr] = ResumeState::Parse(state.Serialize());
      EXPECT_FALSE(againErr) << againErr.Message();
      EXPECT_EQ(again, state);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      EXPECT_EQ(state, ResumeState());
    }
  }
}

// A refusal quotes the text's first 64 bytes, escaped, and never what the
// JSON reader last read: that may be a string as long as the whole file.
TEST(ResumeState, ParseRefusalQuotesOnlyAShortEscapedPrefix) {
  struct Case {
    const char* name;
    std::string text;
    std::string ending;  // how the reason ends
  };
  const std::string open = "{\"version\":1,\"url\":\"";
  const Case cases[] = {
      {"unfinished string of 900 KB", open + std::string(900 << 10, 'A'),
       "missing closing quote; it begins \"{\\\"version\\\":1,\\\"url\\\":\\\"" +
           std::string(64 - open.size(), 'A') + "\""},
      {"bad literal of 900 KB", "tru" + std::string(900 << 10, 'e'),
       "; it begins \"tru" + std::string(61, 'e') + "\""},
      {"control bytes", std::string("\x1b[2J\n\0x", 7), "; it begins \"\\x1b[2J\\x0a\\x00x\""},
      {"empty", "", "; it begins \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, err] = ResumeState::Parse(c.text);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().ends_with(c.ending)) << err.Message().substr(0, 512);
    EXPECT_LT(err.Message().size(), 300u) << err.Message().substr(0, 512);
    EXPECT_EQ(err.Message().find("last read"), std::string::npos) << err.Message();
  }
}

TEST(ResumeState, ParseMergesAdjacentSpans) {
  auto [state, err] = ResumeState::Parse(
      "{\"version\":1,\"url\":\"\",\"length\":100,\"cap\":-1,\"etag\":\"\","
      "\"lastModified\":\"\",\"written\":[[0,10],[10,20],[30,40]]}");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(state.Written, (std::vector<ByteSpan>{{0, 20}, {30, 40}}));
}

class ResumeStateFiles : public testing::Test {
 protected:
  testsupport::TempDir dir{"rapt-resume"};
  const std::string output = (dir / "file.bin").string();
  const std::string state = output::StatePath(output);
};

TEST_F(ResumeStateFiles, StatePathSitsBesideTheOutput) {
  EXPECT_EQ(output::StatePath("/a/b.iso"), "/a/b.iso.rapt");
  EXPECT_EQ(state, output + ".rapt");
}

// The rules for a state file found beside the output: resume only what
// matches, and never trust a claim the output cannot back.
// A save needs the state file's block and its temporary's at once; what the
// files there hold already is theirs.
TEST_F(ResumeStateFiles, StateFileRoomIsTwoBlocksLessWhatIsThere) {
  const std::int64_t two = output::StateFileRoom(output);
  ASSERT_GT(two, 0);
  EXPECT_EQ(two % 2, 0);
  ASSERT_FALSE(ResumeState::Save(state, sample()));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(output::StateFileRoom(output), two - static_cast<std::int64_t>(st.st_blocks) * 512);
  testsupport::WriteFile(state + ".tmp", std::string(1 << 20, 'x'));
  EXPECT_EQ(output::StateFileRoom(output), 0);
}

TEST_F(ResumeStateFiles, LoadResumesOnlyAMatchingStateBackedByTheOutput) {
  const std::string valid = sample().Serialize();
  struct Case {
    const char* name;
    std::optional<std::string> stateText;  // none: no state file
    std::int64_t outputSize;               // -1: no output file
    std::string url;
    std::int64_t length;
    std::int64_t cap;
    Ignored why;
    const char* error;  // part of the warning
    std::vector<ByteSpan> resumed;
  };
  const std::vector<ByteSpan> all = {{0, 100}, {500, 700}};
  const Case cases[] = {
      {"valid", valid, 1000, kUrl, 1000, -1, Ignored::kNone, nullptr, all},
      {"valid, other password", valid, 1000, "http://user:other@127.0.0.1:8080/file.bin", 1000, -1,
       Ignored::kNone, nullptr, all},
      {"valid, output exactly long enough", valid, 700, kUrl, 1000, -1, Ignored::kNone, nullptr,
       all},
      {"valid, a lower cap cuts the spans",
       valid,
       1000,
       kUrl,
       1000,
       600,
       Ignored::kNone,
       nullptr,
       {{0, 100}, {500, 600}}},
      {"valid, a cap below a span drops it",
       valid,
       1000,
       kUrl,
       1000,
       300,
       Ignored::kNone,
       nullptr,
       {{0, 100}}},
      {"no state file", std::nullopt, 1000, kUrl, 1000, -1, Ignored::kNone, nullptr, {}},
      {"truncated",
       valid.substr(0, 40),
       1000,
       kUrl,
       1000,
       -1,
       Ignored::kUnusable,
       "parse error",
       {}},
      {"garbage",
       std::string("\0\1\2 not json", 13),
       1000,
       kUrl,
       1000,
       -1,
       Ignored::kUnusable,
       "parse error",
       {}},
      {"another URL",
       valid,
       1000,
       "http://127.0.0.1:8080/other.bin",
       1000,
       -1,
       Ignored::kUnusable,
       "saved for another URL (http://127.0.0.1:8080/file.bin)",
       {}},
      {"unknown version",
       "{\"version\":3,\"url\":\"http://user:***@127.0.0.1:8080/file.bin\"}",
       1000,
       kUrl,
       1000,
       -1,
       Ignored::kUnusable,
       "format version 3 is newer",
       {}},
      {"output too short",
       valid,
       699,
       kUrl,
       1000,
       -1,
       Ignored::kUnusable,
       "holds 699 bytes, fewer than the 700 it claims",
       {}},
      {"output missing", valid, -1, kUrl, 1000, -1, Ignored::kUnusable, "No such file", {}},
      {"another length",
       valid,
       1000,
       kUrl,
       2000,
       -1,
       Ignored::kChanged,
       "declares a length of 2000 bytes, the saved download one of 1000",
       {}},
      {"no length now", valid, 1000, kUrl, -1, -1, Ignored::kChanged, "length of -1", {}},
      {"no length on either side",
       ResumeState::New(kUrl, -1, -1, id("", "")).Serialize(),
       1000,
       kUrl,
       -1,
       -1,
       Ignored::kUnusable,
       "no length",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    fs::remove(output);
    if (c.stateText) testsupport::WriteFile(state, *c.stateText);
    if (c.outputSize >= 0) {
      testsupport::WriteFile(output, "");
      fs::resize_file(output, static_cast<std::uintmax_t>(c.outputSize));
    }
    auto loaded = ResumeState::Load(output, c.url, c.length, c.cap);
    EXPECT_EQ(loaded.Why, c.why);
    if (c.error == nullptr) {
      EXPECT_FALSE(loaded.Err) << loaded.Err.Message();
    } else {
      ASSERT_TRUE(loaded.Err);
      EXPECT_NE(loaded.Err.Message().find(c.error), std::string::npos) << loaded.Err.Message();
      EXPECT_NE(loaded.Err.Message().find(state), std::string::npos) << loaded.Err.Message();
    }
    const bool resumes = c.why == Ignored::kNone && c.stateText;
    ASSERT_EQ(loaded.State.has_value(), resumes);
    if (resumes) {
      EXPECT_EQ(loaded.State->Written, c.resumed);
      EXPECT_EQ(loaded.State->Cap, c.cap > 0 ? c.cap : -1);
      EXPECT_EQ(loaded.State->ETag, "\"v1\"");
      EXPECT_EQ(loaded.State->Length, 1000);
    }
  }
}

// Other validators on the server mean another file, whatever the URL and
// length say; no validator at all resumes, and says it could not check.
TEST_F(ResumeStateFiles, LoadGivenTheAnswersValidatorsComparesThem) {
  testsupport::WriteFile(output, std::string(1000, 'x'));
  struct Case {
    const char* name;
    ResumeState saved;
    http::Identity now;
    Ignored why;
    bool unchecked;
  };
  ResumeState bare = sample();
  bare.ETag.clear();
  bare.LastModified.clear();
  const Case cases[] = {
      {"same validators", sample(), {"\"v1\"", kLastModified}, Ignored::kNone, false},
      {"Last-Modified that is not UTF-8, as the state stores it",
       ResumeState::New(kUrl, 1000, -1, id("", "Mon\xc3")),
       {"", "Mon\xc3"},
       Ignored::kNone,
       false},
      {"weak tags that differ",
       ResumeState::New(kUrl, 1000, -1, id("W/\"v1\"", "")),
       {"W/\"v2\"", ""},
       Ignored::kChanged,
       false},
      {"equal weak tags prove nothing",
       ResumeState::New(kUrl, 1000, -1, id("W/\"v1\"", "")),
       {"W/\"v1\"", ""},
       Ignored::kNone,
       true},
      {"other ETag", sample(), {"\"v2\"", kLastModified}, Ignored::kChanged, false},
      {"other Last-Modified, no ETag now",
       sample(),
       {"", "Thu, 01 Jan 2026 00:00:00 GMT"},
       Ignored::kChanged,
       false},
      {"no validators now", sample(), {"", ""}, Ignored::kNone, true},
      {"none saved", bare, {"\"v1\"", kLastModified}, Ignored::kNone, true},
      // An opaque tag is compared byte for byte, as the answer sends it.
      {"the same opaque tag",
       ResumeState::New(kUrl, 1000, -1,
                        id("\"\xc3\xa9"
                           "1\"",
                           "")),
       {"\"\xc3\xa9"
        "1\"",
        ""},
       Ignored::kNone,
       false},
      {"another opaque tag",
       ResumeState::New(kUrl, 1000, -1,
                        id("\"\xff"
                           "1\"",
                           "")),
       {"\"\xff"
        "2\"",
        ""},
       Ignored::kChanged,
       false},
      {"an opaque tag now, none saved by an older build",
       bare,
       {"\"\xc3\xa9"
        "1\"",
        ""},
       Ignored::kNone,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ResumeState::Save(state, c.saved));
    auto loaded = ResumeState::Load(output, kUrl, 1000, -1, c.now);
    EXPECT_EQ(loaded.Why, c.why);
    EXPECT_EQ(loaded.State.has_value(), c.why == Ignored::kNone);
    EXPECT_EQ(loaded.IdentityUnchecked, c.unchecked);
    if (c.why == Ignored::kChanged) {
      EXPECT_NE(loaded.Err.Message().find("validators differ"), std::string::npos)
          << loaded.Err.Message();
    }
  }
}

// A download saved for one URL continues with another (a signed link
// renewed, a mirror) only when the answers show the same file: the same
// length and an equal strong ETag, or an equal digest; a weak ETag or a date
// alone never does, and a digest that differs is another file.
TEST_F(ResumeStateFiles, LoadContinuesWithAnotherUrlOnlyForTheSameFile) {
  testsupport::WriteFile(output, std::string(1000, 'x'));
  using http::DigestAlgorithm;
  const std::string other = "https://mirror.example/file.bin?X-Amz-Signature=new";
  const auto saved = [](const char* etag, const char* date,
                        std::vector<http::ExpectedDigest> digests = {}) {
    ResumeState s = ResumeState::New(kUrl, 1000, -1, id(etag, date), digests);
    s.Written = {{0, 100}};
    return s;
  };
  struct Case {
    const char* name;
    ResumeState saved;
    http::Identity now;
    std::vector<http::ExpectedDigest> digests;
    std::int64_t length;
    bool resumes;
    const char* same;           // how the file was told
    const char* url = nullptr;  // the URL the run asks; none: other
  };
  const auto sha = digest(DigestAlgorithm::kSha256, 'a');
  const auto otherSha = digest(DigestAlgorithm::kSha256, 'b');
  const auto md5 = digest(DigestAlgorithm::kMd5, 'c');
  const Case cases[] = {
      {"the same strong ETag", saved("\"v1\"", ""), id("\"v1\"", ""), {}, 1000, true,
       "ETag \"v1\""},
      {"the same strong ETag, another length", saved("\"v1\"", ""), id("\"v1\"", ""), {}, 999,
       false, ""},
      {"another strong ETag", saved("\"v1\"", ""), id("\"v2\"", ""), {}, 1000, false, ""},
      {"the same strong ETag, for a file of another name", saved("\"v1\"", ""),
       id("\"v1\"", ""), {}, 1000, false, "",
       "https://mirror.example/other.bin?X-Amz-Signature=new"},
      {"the same digest, for a file of another name", saved("", "", {sha}), id("", ""), {sha},
       1000, true, "the sha256 digest", "https://mirror.example/other.bin"},
      {"the same weak ETag", saved("W/\"v1\"", ""), id("W/\"v1\"", ""), {}, 1000, false, ""},
      {"the same date alone", saved("", kLastModified), id("", kLastModified), {}, 1000, false, ""},
      {"nothing to tell it by", saved("", ""), id("", ""), {}, 1000, false, ""},
      {"the same digest", saved("", "", {sha}), id("", ""), {sha}, 1000, true,
       "the sha256 digest"},
      {"the same digest, another strong ETag (another server's tag)", saved("\"a\"", "", {sha}),
       id("\"b\"", ""), {sha}, 1000, true, "the sha256 digest"},
      {"another digest", saved("\"v1\"", "", {sha}), id("\"v1\"", ""), {otherSha}, 1000, false,
       ""},
      {"digests of other algorithms", saved("", "", {sha}), id("", ""), {md5}, 1000, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ResumeState::Save(state, c.saved));
    auto loaded = ResumeState::Load(output, c.url != nullptr ? c.url : other, c.length, -1,
                                    c.now, c.digests);
    EXPECT_EQ(loaded.State.has_value(), c.resumes);
    EXPECT_EQ(loaded.NewUrl, c.resumes);
    if (c.resumes) {
      EXPECT_EQ(loaded.Same, c.same);
      EXPECT_EQ(loaded.State->Written, (std::vector<ByteSpan>{{0, 100}}));
    } else {
      EXPECT_EQ(loaded.Why, Ignored::kUnusable);
      EXPECT_NE(loaded.Err.Message().find("saved for another URL"), std::string::npos)
          << loaded.Err.Message();
    }
  }
  // On the same URL a digest that differs is a change of the file, as other
  // validators are.
  ASSERT_FALSE(ResumeState::Save(state, saved("", "", {sha})));
  auto changed = ResumeState::Load(output, kUrl, 1000, -1, id("", ""), {otherSha});
  EXPECT_EQ(changed.Why, Ignored::kChanged);
  EXPECT_NE(changed.Err.Message().find("sha256 digest differs"), std::string::npos)
      << changed.Err.Message();
  auto same = ResumeState::Load(output, kUrl, 1000, -1, id("", ""), {sha});
  EXPECT_TRUE(same.State);
  EXPECT_FALSE(same.IdentityUnchecked) << "a digest checks the identity";
  EXPECT_FALSE(same.NewUrl);
}

// A state an older build left (the first format, which kept the whole URL
// with its password hidden) resumes under that URL, and only under it, and
// is saved again without the query.
TEST_F(ResumeStateFiles, LoadResumesAStateOfTheFirstFormatUnderItsOwnUrl) {
  testsupport::WriteFile(output, std::string(1000, 'x'));
  const std::string url = "http://user:secret@127.0.0.1:8080/file.bin?id=5";
  testsupport::WriteFile(state,
                         "{\"version\":1,\"url\":\"http://user:***@127.0.0.1:8080/file.bin?id=5\","
                         "\"length\":1000,\"cap\":-1,\"etag\":\"\",\"lastModified\":\"\","
                         "\"written\":[[0,100]]}\n");
  auto loaded = ResumeState::Load(output, url, 1000, -1, id("", ""), {});
  ASSERT_TRUE(loaded.State) << loaded.Err.Message();
  EXPECT_FALSE(loaded.NewUrl);
  EXPECT_EQ(loaded.State->Written, (std::vector<ByteSpan>{{0, 100}}));
  EXPECT_EQ(loaded.State->Url, "http://127.0.0.1:8080/file.bin");
  EXPECT_EQ(loaded.State->Serialize().find("id=5"), std::string::npos);
  auto other = ResumeState::Load(output, "http://127.0.0.1:8080/file.bin?id=6", 1000, -1,
                                 id("", ""), {});
  EXPECT_FALSE(other.State);
}

TEST_F(ResumeStateFiles, LoadIgnoresAStateBesideANonRegularOutputOrThatCannotBeRead) {
  testsupport::WriteFile(state, sample().Serialize());
  fs::create_directory(output);
  auto loaded = ResumeState::Load(output, kUrl, 1000, -1);
  EXPECT_EQ(loaded.Why, Ignored::kUnusable);
  EXPECT_NE(loaded.Err.Message().find("is not a regular file"), std::string::npos);

  fs::remove(output);
  fs::remove(state);
  testsupport::WriteFile(output, std::string(1000, 'x'));
  fs::create_directory(state);
  loaded = ResumeState::Load(output, kUrl, 1000, -1);
  EXPECT_EQ(loaded.Why, Ignored::kUnusable);
  EXPECT_NE(loaded.Err.Message().find("is not a regular file"), std::string::npos)
      << loaded.Err.Message();
}

// Only a regular file at the state file's name is read: a FIFO would wait for
// a writer for good, and a link leads to a file this program did not make.
TEST_F(ResumeStateFiles, LoadReadsNothingButARegularFile) {
  testsupport::WriteFile(output, std::string(1000, 'x'));
  const fs::path elsewhere = dir / "elsewhere";
  testsupport::WriteFile(elsewhere, sample().Serialize());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* error;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0); }, ": it is not a regular file"},
      {"symbolic link to a FIFO", [&] { fs::create_symlink(dir / "fifo", state); },
       ": it is a symbolic link"},
      {"symbolic link to a valid state", [&] { fs::create_symlink(elsewhere, state); },
       ": it is a symbolic link"},
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "nowhere", state); },
       ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    c.plant();
    auto loaded = ResumeState::Load(output, kUrl, 1000, -1);
    EXPECT_EQ(loaded.Why, Ignored::kUnusable);
    EXPECT_FALSE(loaded.State);
    EXPECT_EQ(loaded.Err.Message(), "ignoring " + state + c.error);
  }
}

// The temporary name is removed and made anew: what was planted there is
// never opened, so its target keeps its bytes, and saving still succeeds.
TEST_F(ResumeStateFiles, SaveNeverWritesThroughWhatIsAtTheTemporaryName) {
  const std::string tmp = state + ".tmp";
  const fs::path victim = dir / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"hard link", [&] { fs::create_hard_link(victim, tmp); }},
      {"symbolic link", [&] { fs::create_symlink(victim, tmp); }},
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "nowhere", tmp); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
      {"killed run's leftover", [&] { testsupport::WriteFile(tmp, "half a state"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    testsupport::WriteFile(victim, "precious");
    c.plant();
    ASSERT_FALSE(ResumeState::Save(state, sample()));
    EXPECT_EQ(testsupport::ReadFile(victim), "precious");
    EXPECT_EQ(testsupport::ReadFile(state), sample().Serialize());
    EXPECT_EQ(listing(dir.Path()), (std::vector<std::string>{"file.bin.rapt", "victim"}));
  }
  // What cannot be removed fails the save, and nothing else is touched.
  fs::create_directory(tmp);
  core::Error err = ResumeState::Save(state, sample());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Is a directory"), std::string::npos) << err.Message();
}

TEST_F(ResumeStateFiles, SaveWritesTheStateAndLeavesNoTemporaryFile) {
  testsupport::WriteFile(output, std::string(1000, 'x'));
  // A killed run's temporary file is replaced, not an obstacle.
  testsupport::WriteFile(state + ".tmp", "half a state");
  ASSERT_FALSE(ResumeState::Save(state, sample()));
  EXPECT_EQ(testsupport::ReadFile(state), sample().Serialize());
  EXPECT_EQ(listing(dir.Path()), (std::vector<std::string>{"file.bin", "file.bin.rapt"}));

  auto loaded = ResumeState::Load(output, kUrl, 1000, -1);
  ASSERT_TRUE(loaded.State) << loaded.Err.Message();
  EXPECT_EQ(*loaded.State, sample());
}

TEST_F(ResumeStateFiles, SaveReplacesTheOldStateWholeRatherThanRewritingIt) {
  ResumeState first = sample();
  ASSERT_FALSE(ResumeState::Save(state, first));
  // A reader that opened the old state keeps reading the old state whole:
  // the new one arrived by rename, never by writing over the old bytes.
  int oldFd = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  ResumeState second = sample();
  second.Written = {{0, 1000}};
  ASSERT_FALSE(ResumeState::Save(state, second));

  std::string old(4096, '\0');
  ssize_t n = ::pread(oldFd, old.data(), old.size(), 0);
  ::close(oldFd);
  ASSERT_GE(n, 0);
  old.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(old, first.Serialize());
  EXPECT_EQ(testsupport::ReadFile(state), second.Serialize());
  EXPECT_EQ(listing(dir.Path()), (std::vector<std::string>{"file.bin.rapt"}));
}

TEST_F(ResumeStateFiles, SaveFailsCleanlyWhereItCannotWrite) {
  // A directory the process may not write. Root writes anywhere, so as root
  // the check runs in a child that gives up its privileges first.
  const fs::path readOnly = dir / "ro";
  fs::create_directory(readOnly);
  fs::permissions(dir.Path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  const std::string target = (readOnly / "file.bin.rapt").string();
  // Returns a description of what went wrong; empty when the failure was clean.
  auto check = [&]() -> std::string {
    core::Error err = ResumeState::Save(target, sample());
    if (!err) return "Save succeeded";
    if (err.Message().find("Permission denied") == std::string::npos) return err.Message();
    if (!fs::is_empty(readOnly)) return "Save left a file behind";
    return "";
  };

  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "");
  } else {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string why = check();
      if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(why.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop privileges; 1: Save did not fail cleanly";
  }
  EXPECT_TRUE(fs::is_empty(readOnly));

  // A directory that does not exist fails the same way, as anyone.
  core::Error err = ResumeState::Save((dir / "missing" / "x.rapt").string(), sample());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No such file or directory"), std::string::npos) << err.Message();
}

TEST_F(ResumeStateFiles, RemoveDeletesTheStateAndAnyTemporaryFile) {
  testsupport::WriteFile(output, "x");
  testsupport::WriteFile(state, sample().Serialize());
  testsupport::WriteFile(state + ".tmp", "partial");
  EXPECT_FALSE(ResumeState::Remove(state));
  EXPECT_EQ(listing(dir.Path()), (std::vector<std::string>{"file.bin"}));
  // Nothing to remove is no error.
  EXPECT_FALSE(ResumeState::Remove(state));
}

}  // namespace
