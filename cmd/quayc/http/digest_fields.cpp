/*
 * Reads the digests a server sends in its response header fields into lists of ExpectedDigest.
 * ParseDigestField runs the value through dictionaryReader, which splits a structured-field
 * dictionary into keys and byte sequences; ParseLegacyDigest splits comma-separated name=value
 * pairs itself. Both hand the base64 text to addDigest, which keeps a value only if it decodes to
 * its algorithm's length and otherwise puts a reason in Ignored. WholeFileDigests and RangeDigests
 * then choose by response status which parsed digests apply, and log the reasons of the fields
 * they use.
 */
#include "cmd/quayc/http/digest_fields.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cmd/quayc/http/base64.h"
#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"

namespace http {

namespace {

using scribe::kLevelDebug;

bool lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool alpha(char c) { return lcalpha(c) || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool base64Char(char c) { return alpha(c) || digit(c) || c == '+' || c == '/'; }

// Standard base64 with or without its padding; nothing when it is not.
std::optional<std::string> decodeBase64(std::string_view text) {
  // The padding is taken off and put back in full, so both spellings of a value reach DecodeBase64
  // as whole groups.
  std::string padded(text);
  while (!padded.empty() && padded.back() == '=') padded.pop_back();
  // DecodeBase64 leaves the alphabet to its callers; a '=' left in the middle fails here too.
  for (char c : padded) {
    if (!base64Char(c)) return std::nullopt;
  }
  // A lone last character carries six bits, too few for a byte.
  if (padded.size() % 4 == 1) return std::nullopt;
  // A sha-256 digest has 43 characters without padding: 43 % 4 is 3, so one '=' makes 44. The
  // outer % 4 turns a pad of four into none when the groups are already whole.
  const std::size_t pad = (4 - padded.size() % 4) % 4;
  padded.append(pad, '=');
  return DecodeBase64(padded);
}

// A structured-field dictionary, read member by member: each member's key
// and, when its value is a byte sequence, the sequence's text. Anything the
// grammar does not allow fails the whole field.
class dictionaryReader {
 public:
  struct Member {
    std::string key;
    std::optional<std::string> bytes;  // a byte sequence's base64 text
  };

  // s_ is a view that reading uses up: the text must outlive the reader, and a reader serves one
  // Read.
  explicit dictionaryReader(std::string_view s) : s_(s) {}

  // An empty field is a valid dictionary without members; nullopt is kept for a field that breaks
  // the grammar.
  std::optional<std::vector<Member>> Read() {
    std::vector<Member> members;
    skipSpaces();
    while (!s_.empty()) {
      Member m;
      if (!key(m.key)) return std::nullopt;
      if (eat('=')) {
        if (peek() == '(') {
          if (!innerList()) return std::nullopt;
        } else if (!item(&m.bytes)) {
          return std::nullopt;
        }
      } else if (!parameters()) {
        return std::nullopt;
      }
      // A key given again replaces the earlier member where it stands.
      auto same = std::find_if(members.begin(), members.end(),
                               [&](const Member& o) { return o.key == m.key; });
      if (same != members.end()) {
        *same = std::move(m);
      } else {
        members.push_back(std::move(m));
      }
      skipBlanks();
      if (s_.empty()) break;
      if (!eat(',')) return std::nullopt;
      skipBlanks();
      // A comma must be followed by another member, so "a=1," fails.
      if (s_.empty()) return std::nullopt;
    }
    return members;
  }

 private:
  // The '\0' given at the end matches none of the characters the callers look for, so they need no
  // test for empty text.
  char peek() const { return s_.empty() ? '\0' : s_.front(); }
  bool eat(char c) {
    if (peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpaces() {
    while (eat(' ')) {
    }
  }
  void skipBlanks() {
    while (eat(' ') || eat('\t')) {
    }
  }

  bool key(std::string& out) {
    const char c = peek();
    // Capitals are not allowed in a key, so "SHA-256=..." fails the whole field, and
    // ParseDigestField can compare keys exactly.
    if (!lcalpha(c) && c != '*') return false;
    while (!s_.empty()) {
      const char k = s_.front();
      if (!lcalpha(k) && !digit(k) && k != '_' && k != '-' && k != '.' && k != '*') break;
      out += k;
      s_.remove_prefix(1);
    }
    return true;
  }

  // An item: a bare item and its parameters; bytes gets a byte sequence.
  bool item(std::optional<std::string>* bytes) { return bareItem(bytes) && parameters(); }

  // Each branch moves s_ past the kind of value it recognises. bytes is null for parameters and
  // list items, whose byte sequences must not pass for the member's own value.
  bool bareItem(std::optional<std::string>* bytes) {
    const char c = peek();
    if (c == ':') {
      s_.remove_prefix(1);
      const auto end = s_.find(':');
      if (end == std::string_view::npos) return false;
      const std::string_view text = s_.substr(0, end);
      for (char b : text) {
        if (!base64Char(b) && b != '=') return false;
      }
      if (bytes != nullptr) *bytes = std::string(text);
      s_.remove_prefix(end + 1);
      return true;
    }
    if (c == '"') {
      s_.remove_prefix(1);
      while (!s_.empty()) {
        const char k = s_.front();
        s_.remove_prefix(1);
        if (k == '"') return true;
        if (k == '\\') {
          if (peek() != '"' && peek() != '\\') return false;
          s_.remove_prefix(1);
        } else if (k < 0x20 || k > 0x7e) {
          // Bytes from 0x80 up end here whether char is signed or not: they are negative in one
          // case and above 0x7e in the other.
          return false;
        }
      }
      return false;
    }
    if (c == '?') {
      s_.remove_prefix(1);
      return eat('0') || eat('1');
    }
    if (c == '-' || digit(c)) {
      s_.remove_prefix(1);
      bool any = digit(c);
      while (digit(peek()) || peek() == '.') {
        any = true;
        s_.remove_prefix(1);
      }
      return any;
    }
    if (alpha(c) || c == '*') {
      static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~:/";
      while (!s_.empty() && (alpha(s_.front()) || digit(s_.front()) ||
                             kTchar.find(s_.front()) != std::string_view::npos)) {
        s_.remove_prefix(1);
      }
      return true;
    }
    return false;
  }

  // Succeeds without moving when no ';' comes next. Names and values are checked against the
  // grammar, then dropped.
  bool parameters() {
    while (eat(';')) {
      skipSpaces();
      std::string name;
      if (!key(name)) return false;
      if (eat('=') && !bareItem(nullptr)) return false;
    }
    return true;
  }

  bool innerList() {
    eat('(');
    for (;;) {
      skipSpaces();
      if (eat(')')) return parameters();
      if (!item(nullptr)) return false;
      // Items must be parted by a space. At the end of the text peek gives '\0', so a list cut off
      // after an item fails here.
      if (peek() != ' ' && peek() != ')') return false;
    }
  }

  std::string_view s_;
};

// Turns an algorithm's base64 value into a digest of it, or says why not.
void addDigest(DigestField& field, DigestAlgorithm algorithm, std::string source,
               std::string_view base64) {
  std::optional<std::string> value = decodeBase64(base64);
  // The length test catches valid base64 of the wrong size, such as 20 bytes under sha-256, which
  // needs 32.
  if (!value || value->size() != DigestSize(algorithm)) {
    field.Ignored.push_back(source + ": not a digest of its algorithm");
    return;
  }
  field.Digests.push_back({algorithm, std::move(*value), std::move(source)});
}

void logIgnored(const DigestField& field) {
  for (const std::string& why : field.Ignored) {
    scribe::DefaultLogger()->Logf(kLevelDebug, "digest ignored, %s", why);
  }
}

}  // namespace

DigestField ParseDigestField(std::string_view name, std::string_view value) {
  DigestField field;
  const std::string fieldName(name);
  std::optional<std::vector<dictionaryReader::Member>> members =
      dictionaryReader(TrimBlanks(value)).Read();
  if (!members) {
    field.Ignored.push_back(fieldName +
                            ": not a dictionary: " + report::QuoteRemote(value.substr(0, 64)));
    return field;
  }
  for (const dictionaryReader::Member& m : *members) {
    const std::string source = fieldName + " " + m.key;
    std::optional<DigestAlgorithm> algorithm;
    if (m.key == "sha-256") algorithm = DigestAlgorithm::kSha256;
    if (m.key == "sha-512") algorithm = DigestAlgorithm::kSha512;
    if (!algorithm) {
      field.Ignored.push_back(source + ": an algorithm rapt does not check");
    } else if (!m.bytes) {
      field.Ignored.push_back(source + ": not a byte sequence");
    } else {
      addDigest(field, *algorithm, source, *m.bytes);
    }
  }
  return field;
}

DigestField ParseLegacyDigest(std::string_view value) {
  // The pairs by algorithm name (lower case), the last of a name in the
  // place of the first.
  std::vector<std::pair<std::string, std::string_view>> pairs;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view pair = TrimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (pair.empty()) continue;
    std::string name = LowerAscii(pair.substr(0, pair.find('=')));
    auto same =
        std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    if (same != pairs.end()) {
      same->second = pair;
    } else {
      pairs.emplace_back(std::move(name), pair);
    }
  }
  DigestField field;
  for (const auto& [name, pair] : pairs) {
    // Only the first '=' parts name and value; later ones, such as base64 padding, stay in the
    // value.
    const auto eq = pair.find('=');
    const std::string source = "Digest " + report::EscapeControls(pair.substr(0, eq));
    if (eq == std::string_view::npos) {
      field.Ignored.push_back(source + ": no value");
      continue;
    }
    std::optional<DigestAlgorithm> algorithm;
    if (name == "sha-256") algorithm = DigestAlgorithm::kSha256;
    if (name == "sha-512") algorithm = DigestAlgorithm::kSha512;
    if (name == "sha") algorithm = DigestAlgorithm::kSha1;
    if (name == "md5") algorithm = DigestAlgorithm::kMd5;
    if (!algorithm) {
      field.Ignored.push_back(source + ": an algorithm rapt does not check");
      continue;
    }
    addDigest(field, *algorithm, source, pair.substr(eq + 1));
  }
  return field;
}

// The fields are added one after another without merging, so one algorithm can appear more than
// once, even with different values.
std::vector<ExpectedDigest> WholeFileDigests(const ResponseHead& head) {
  std::vector<ExpectedDigest> out;
  auto take = [&](const DigestField& field) {
    logIgnored(field);
    out.insert(out.end(), field.Digests.begin(), field.Digests.end());
  };
  // Repr-Digest covers the whole representation whatever part of it the answer carries, so it
  // counts for a 206 too.
  take(head.Digests().Repr);
  // A 200's content is the whole file; a 206's only the range.
  if (head.Status() == 200) {
    take(head.Digests().Content);
    take(head.Digests().Legacy);
  }
  return out;
}

// Of the fields read here, Content-Digest is the one that covers just the bytes a partial answer
// carries. Any status but 206 gives an empty list, with nothing logged.
std::vector<ExpectedDigest> RangeDigests(const ResponseHead& head) {
  if (head.Status() != 206) return {};
  const DigestField& field = head.Digests().Content;
  logIgnored(field);
  return field.Digests;
}

}  // namespace http
