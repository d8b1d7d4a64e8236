// The digests a server sends of what it serves, read passively (rapt asks
// for none): Repr-Digest and Content-Digest, structured-field dictionaries
// such as "sha-256=:<base64>:", and the legacy Digest, "SHA-256=<base64>".
// Each is read from all of its lines at once (the head joins them), and of
// a key or an algorithm given twice the last value stands. Which of an
// answer's digests describe the whole file and which the range it carries.
// Pure parsing, and debug lines for what is left out; thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quayc/http/digest.h"

namespace http {

class ResponseHead;

struct DigestField {
  std::vector<ExpectedDigest> Digests;
  // What was left out and why, one text each: an algorithm rapt does not
  // check, a value that is not a digest of its algorithm, a field that does
  // not parse (texts from the server escaped).
  std::vector<std::string> Ignored;
};

// The digest fields of one head, as ResponseHead reads them; a field that
// is absent is empty.
struct DigestFields {
  DigestField Repr;     // Repr-Digest
  DigestField Content;  // Content-Digest
  DigestField Legacy;   // Digest
};

// A Repr-Digest or Content-Digest value, name being the field's ("Repr-
// Digest"): a dictionary whose members sha-256 and sha-512 are byte
// sequences of their digests' length. A key given again replaces the
// member where it stands, as a Dictionary's rule says. A value that is no
// dictionary is ignored whole.
DigestField ParseDigestField(std::string_view name, std::string_view value);

// A legacy Digest value: comma-separated ALGORITHM=BASE64 pairs, the
// algorithms SHA-256, SHA-512, SHA (SHA-1) and MD5 in any letter case. Of an
// algorithm given again (in any letter case) the last value stands, in the
// place of the first.
DigestField ParseLegacyDigest(std::string_view value);

// The digests of the whole file an answer carries: Repr-Digest on any
// answer, Content-Digest and Digest on a 200. Logs a debug line for each
// one left out.
std::vector<ExpectedDigest> WholeFileDigests(const ResponseHead& head);

// The digests of the range a 206 carries: its Content-Digest. Logs a debug
// line for each one left out.
std::vector<ExpectedDigest> RangeDigests(const ResponseHead& head);

}  // namespace http
