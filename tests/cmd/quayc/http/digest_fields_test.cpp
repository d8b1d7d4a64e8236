/*
 * Checks how digests are read from HTTP fields and which of them may speak for a whole file or for
 * a range. The first tests parse one field value, in the dictionary form or the older Digest form,
 * into digests and messages about members left out. The later ones feed whole response heads,
 * where the status decides which function hands out a digest and repeated lines are merged.
 */
#include "cmd/quayc/http/digest_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quayc/http/response_head.h"

namespace {

using http::DigestAlgorithm;

// The digests of "abc" in base64.
const std::string kSha256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kSha512 =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
const std::string kMd5 = "kAFQmDzST7DWlj99KOF/cg==";
const std::string kSha1 = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

// "source=hex" for each digest, in order.
std::vector<std::string> described(const http::DigestField& field) {
  // The source is part of the text, so one comparison covers the order, the reported field and
  // algorithm names, and the decoded value.
  std::vector<std::string> out;
  for (const auto& d : field.Digests) out.push_back(d.Source + "=" + http::HexOf(d.Value));
  return out;
}

// The same bytes as kSha256 in hex: tests feed the base64 form and compare this one, so a decoding
// error shows.
constexpr const char* kSha256Hex =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha512Hex =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd454d4423643ce80e2a9ac94fa54ca49f";

TEST(ParseDigestField, TakesTheSha2MembersAndSaysWhyOthersAreLeftOut) {
  struct Case {
    std::string value;
    std::vector<std::string> digests;
    std::vector<std::string> ignored;
  };
  const std::string sha256 = std::string("Repr-Digest sha-256=") + kSha256Hex;
  // An unusable member costs just itself, while a syntax error costs the whole field: an
  // upper-case key or a trailing comma leaves no digest, although a right one is there. The MD5
  // value is 16 bytes where sha-256 needs 32, so it is ignored under that key; when a good value
  // for the key follows, the bad one is replaced and leaves no message.
  const Case cases[] = {
      {"sha-256=:" + kSha256 + ":", {sha256}, {}},
      {"  sha-256=:" + kSha256 + ":  ", {sha256}, {}},
      // Padding may be left out; parameters and other members are fine.
      {"sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0:", {sha256}, {}},
      {"sha-256=:" + kSha256 + ":;x=1,id-sha-256=:" + kSha256 + ":",
       {sha256},
       {"Repr-Digest id-sha-256: an algorithm rapt does not check"}},
      {"sha-512=:" + kSha512 + ":,\tsha-256=:" + kSha256 + ":",
       {std::string("Repr-Digest sha-512=") + kSha512Hex, sha256},
       {}},
      {"md5=:" + kMd5 + ":", {}, {"Repr-Digest md5: an algorithm rapt does not check"}},
      {"sha-256=:" + kMd5 + ":", {}, {"Repr-Digest sha-256: not a digest of its algorithm"}},
      {"sha-256=:abc!:", {}, {"Repr-Digest: not a dictionary: \"sha-256=:abc!:\""}},
      {"sha-256=\"" + kSha256 + "\"", {}, {"Repr-Digest sha-256: not a byte sequence"}},
      {"sha-256", {}, {"Repr-Digest sha-256: not a byte sequence"}},
      {"sha-256=(1 2), unixsum=3",
       {},
       {"Repr-Digest sha-256: not a byte sequence",
        "Repr-Digest unixsum: an algorithm rapt does not check"}},
      // A member given twice: the last one stands.
      {"sha-256=:" + kMd5 + ":, sha-256=:" + kSha256 + ":", {sha256}, {}},
      {"SHA-256=:" + kSha256 + ":",
       {},
       {"Repr-Digest: not a dictionary: \"SHA-256=:" + kSha256 + ":\""}},
      {"sha-256=:" + kSha256 + ":,",
       {},
       {"Repr-Digest: not a dictionary: \"sha-256=:" + kSha256 + ":,\""}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    http::DigestField field = http::ParseDigestField("Repr-Digest", c.value);
    EXPECT_EQ(described(field), c.digests);
    EXPECT_EQ(field.Ignored, c.ignored);
  }
}

TEST(ParseLegacyDigest, TakesKnownAlgorithmsInAnyCase) {
  // Cutting four characters off the SHA-512 text drops three bytes, 64 to 61: still valid base64,
  // but too short for its algorithm. Names match in any case here, unlike in the dictionary form,
  // and are reported as they were spelled.
  http::DigestField field = http::ParseLegacyDigest(
      "SHA-256=" + kSha256 + ", md5=" + kMd5 + ",SHA=" + kSha1 +
      ", UNIXsum=30637, id-sha-512=" + kSha512 + ", SHA-512=" + kSha512.substr(4) + ", adler32");
  ASSERT_EQ(field.Digests.size(), 3u);
  EXPECT_EQ(field.Digests[0].Algorithm, DigestAlgorithm::kSha256);
  EXPECT_EQ(field.Digests[0].Source, "Digest SHA-256");
  EXPECT_EQ(http::HexOf(field.Digests[0].Value), kSha256Hex);
  EXPECT_EQ(field.Digests[1].Algorithm, DigestAlgorithm::kMd5);
  EXPECT_EQ(field.Digests[2].Algorithm, DigestAlgorithm::kSha1);
  EXPECT_EQ(field.Ignored, (std::vector<std::string>{
                               "Digest UNIXsum: an algorithm rapt does not check",
                               "Digest id-sha-512: an algorithm rapt does not check",
                               "Digest SHA-512: not a digest of its algorithm",
                               "Digest adler32: no value",
                           }));
}

// Repr-Digest covers the whole file whatever part is sent, Content-Digest the bytes of this
// answer. So Content-Digest speaks for the file on a 200 and for the range on a 206.
TEST(WholeFileDigests, ReprDigestAlwaysContentDigestAndDigestOnlyOnA200) {
  auto headOf = [](const char* status) {
    http::ResponseHead head;
    head.Feed(std::string("HTTP/1.1 ") + status + "\r\n");
    head.Feed("Repr-Digest: sha-256=:" + kSha256 + ":\r\n");
    head.Feed("Content-Digest: sha-512=:" + kSha512 + ":\r\n");
    head.Feed("Digest: MD5=" + kMd5 + "\r\n");
    head.Feed("\r\n");
    return head;
  };
  std::vector<std::string> sources;
  for (const auto& d : http::WholeFileDigests(headOf("200 OK"))) sources.push_back(d.Source);
  EXPECT_EQ(sources, (std::vector<std::string>{"Repr-Digest sha-256", "Content-Digest sha-512",
                                               "Digest MD5"}));
  // Reused for the 206, so the names from the 200 have to go first.
  sources.clear();
  const http::ResponseHead partial = headOf("206 Partial Content");
  for (const auto& d : http::WholeFileDigests(partial)) sources.push_back(d.Source);
  EXPECT_EQ(sources, (std::vector<std::string>{"Repr-Digest sha-256"}));
  const auto range = http::RangeDigests(partial);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].Source, "Content-Digest sha-512");
  EXPECT_TRUE(http::RangeDigests(headOf("200 OK")).empty());
}

}  // namespace

// A Dictionary field's lines are one dictionary, and of a key given twice,
// on two lines or in one, the last value stands where the first stood; the
// legacy Digest keeps the last value of an algorithm the same way.
TEST(DigestFields, TheLastValueOfAKeyStandsOverAllLines) {
  // Eleven groups of four with one padding sign make 33 - 1 = 32 bytes, the size of a SHA-256, so
  // this value can lose by its place but not by its form.
  const std::string zeros = std::string(43, 'A') + "=";  // 32 zero bytes
  const std::string zerosHex(64, '0');
  struct Case {
    const char* name;
    const char* status;
    std::vector<std::string> fields;
    std::vector<std::string> whole;  // "source=hex" of WholeFileDigests
    std::vector<std::string> range;  // of RangeDigests
  };
  // Place and value are settled apart: with sha-256, sha-512, sha-256 in one line, the key keeps
  // the first place and takes the last value, even where that is the wrong one. In Digest, SHA-256
  // and sha-256 are one algorithm, reported in the last spelling. The upper-case key on a second
  // line voids the first line too, as both form one dictionary.
  const Case cases[] = {
      {"Repr-Digest, wrong then right",
       "200 OK",
       {"Repr-Digest: sha-256=:" + zeros + ":", "Repr-Digest: sha-256=:" + kSha256 + ":"},
       {std::string("Repr-Digest sha-256=") + kSha256Hex},
       {}},
      {"Repr-Digest, right then wrong",
       "200 OK",
       {"Repr-Digest: sha-256=:" + kSha256 + ":", "Repr-Digest: sha-256=:" + zeros + ":"},
       {"Repr-Digest sha-256=" + zerosHex},
       {}},
      {"a key twice in one line keeps its place",
       "200 OK",
       {"Repr-Digest: sha-256=:" + zeros + ":, sha-512=:" + kSha512 + ":, sha-256=:" + kSha256 +
        ":"},
       {std::string("Repr-Digest sha-256=") + kSha256Hex,
        std::string("Repr-Digest sha-512=") + kSha512Hex},
       {}},
      {"lines of other keys add up",
       "200 OK",
       {"Repr-Digest: sha-512=:" + kSha512 + ":", "Repr-Digest: sha-256=:" + kSha256 + ":"},
       {std::string("Repr-Digest sha-512=") + kSha512Hex,
        std::string("Repr-Digest sha-256=") + kSha256Hex},
       {}},
      {"one line that is no dictionary spoils the field",
       "200 OK",
       {"Repr-Digest: sha-256=:" + kSha256 + ":", "Repr-Digest: SHA-256=:" + zeros + ":"},
       {},
       {}},
      {"Content-Digest of a range",
       "206 Partial Content",
       {"Content-Digest: sha-256=:" + zeros + ":", "Content-Digest: sha-256=:" + kSha256 + ":"},
       {},
       {std::string("Content-Digest sha-256=") + kSha256Hex}},
      {"Content-Digest of a whole file",
       "200 OK",
       {"Content-Digest: sha-256=:" + kSha256 + ":", "Content-Digest: sha-256=:" + zeros + ":"},
       {"Content-Digest sha-256=" + zerosHex},
       {}},
      {"Digest, an algorithm in two spellings",
       "200 OK",
       {"Digest: SHA-256=" + zeros, "Digest: md5=" + kMd5 + ", sha-256=" + kSha256},
       {std::string("Digest sha-256=") + kSha256Hex, "Digest md5=900150983cd24fb0d6963f7d28e17f72"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseHead head;
    head.Feed(std::string("HTTP/1.1 ") + c.status + "\r\n");
    for (const std::string& f : c.fields) head.Feed(f + "\r\n");
    head.Feed("\r\n");
    // Both functions are asked for every row, so a digest handed out for the wrong scope fails
    // too. The DigestField is there because described() takes one; its Ignored list stays empty.
    http::DigestField whole;
    whole.Digests = http::WholeFileDigests(head);
    http::DigestField range;
    range.Digests = http::RangeDigests(head);
    EXPECT_EQ(described(whole), c.whole);
    EXPECT_EQ(described(range), c.range);
  }
}
