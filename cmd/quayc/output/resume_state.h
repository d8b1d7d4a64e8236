// The resume state of one output file: what a later run needs to continue a
// download (which URL it came from, the file's identity: its length,
// validators and digests, and the bytes already on disk), kept in
// "<output>.rapt" as JSON, never with a secret of the URL. Pure data and free-standing file
// operations, no network; safe to use from any thread on distinct paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "util/core/error.h"

namespace output {

struct LoadedState;

// A digest of the whole file the server gave, kept to tell the file again.
struct SavedDigest {
  http::DigestAlgorithm Algorithm = http::DigestAlgorithm::kSha256;
  std::string Value;  // the digest's bytes
  friend bool operator==(const SavedDigest&, const SavedDigest&) = default;
};

struct ResumeState {
  // The format version this build writes; a file with a higher one is
  // ignored. Format 1 kept the URL redacted (its query included) and had
  // neither the URL's hash nor the digests; such a state still loads.
  static constexpr int kVersion = 2;

  // The URL as BareUrl gives it (no user-info, query or fragment), for a
  // person reading the file: a query may be a signature, valid until it
  // expires. A format 1 state holds it as RedactUrl gave it, query included.
  std::string Url;
  // The SHA-256 of the whole URL as given, in lower-case hexadecimal: the
  // same URL, every byte of its query included, without keeping it. Empty
  // in a format 1 state.
  std::string UrlSha256;
  // The length the server declared, before any cap; -1 when none.
  std::int64_t Length = -1;
  // The byte cap of the run (-s/-m); -1 for none. Zero or less is written as -1.
  std::int64_t Cap = -1;
  // The server's entity tag as EntityTag gives it (weak ones too: they
  // cannot prove the file the same, but one that differs proves a change);
  // empty when none.
  std::string ETag;
  // The server's ETag when it is opaque (see Identity::OpaqueTag), as sent:
  // any bytes, so the file holds it as hexadecimal digits ("opaqueEtag",
  // written only when there is one; a state file without it has none).
  // Never set together with ETag.
  std::string OpaqueETag;
  // The server's Last-Modified; empty when none.
  std::string LastModified;
  // The digests of the whole file the server gave (Repr-Digest, a 200's
  // Content-Digest or Digest), at most one per algorithm.
  std::vector<SavedDigest> Digests;
  // The bytes on disk: sorted, merged, non-empty half-open spans, none past
  // Length (when known) or Cap (when set).
  std::vector<http::ByteSpan> Written;

  friend bool operator==(const ResumeState&, const ResumeState&) = default;

  // A state with nothing written yet, for a download of url whose server
  // declared length, the identity id and the digests of the whole file,
  // under cap (-1 or 0 for none): the URL bare and hashed, every text as
  // Serialize will store it (bytes that are not UTF-8 replaced), so the
  // state compares the same before and after a round trip through its file.
  static ResumeState New(std::string_view url, std::int64_t length, std::int64_t cap,
                         const http::Identity& id,
                         const std::vector<http::ExpectedDigest>& digests = {});

  // The identity of the version the state describes.
  http::Identity Saved() const {
    return http::Identity{ETag.empty() ? OpaqueETag : ETag, LastModified};
  }

  // The JSON text of the state, with the format version.
  std::string Serialize() const;

  // Reads a state from its JSON text. Refuses (with the reason) truncated or
  // malformed text, a missing or newer version, fields of the wrong type,
  // and spans that are empty, negative, unsorted, overlapping or past the
  // declared length or the cap. Adjacent spans are merged.
  static std::pair<ResumeState, core::Error> Parse(std::string_view text);

  // The state saved beside output, if the download it describes can be
  // continued by a run for url (the same URL by its hash; a format 1 state
  // by its redacted form) whose server declares length now and whose cap is
  // cap (-1 or 0 for none). A state saved for another URL is continued when
  // it is of the same file: the same declared length and an equal strong
  // ETag, or an equal digest of an algorithm both sides have (and no digest
  // that differs); a weak ETag or a date alone never tells a file across
  // URLs. LoadedState::NewUrl then says so.
  //   kUnusable: the state file is not a regular file (a symbolic link, a
  //     FIFO, a directory: refused without being followed, or opened for
  //     reading where that could wait), cannot be read or parsed, comes
  //     from a newer build, names another URL of a file not shown to be the
  //     same, claims bytes beyond the end of output (or output is missing
  //     or not a regular file), or neither side knows a length, so nothing
  //     ties the saved bytes to the file;
  //   kChanged: the saved length differs from length (one side may be -1),
  //     or, when now is given, the validators differ, or a digest of an
  //     algorithm both sides have differs.
  // No state file at all is no error. A state to resume carries the run's
  // cap, and its Written spans are cut at the bytes this run fetches
  // (length, or cap when lower), so the caller can restore its table from
  // them and save the state back as it is.
  // With now (the identity of the answer at hand), a state whose identity
  // differs by Compare is kChanged too, and a state resumed without a
  // validator to compare sets IdentityUnchecked.
  static LoadedState Load(const std::string& output, std::string_view url, std::int64_t length,
                          std::int64_t cap, std::optional<http::Identity> now = std::nullopt,
                          const std::vector<http::ExpectedDigest>& digests = {});

  // Writes the state to path crash-safely: into path + ".tmp" in the same
  // directory, synced, renamed over path, then the directory synced. So path
  // holds either the old state or the new one, whole, at any instant. The
  // temporary name is the program's own: whatever is there (a killed run's
  // leftover, a link, a FIFO) is removed and the file created anew, never
  // opened, so nothing is written through it; the rename replaces whatever
  // is at path the same way.
  // Contract: the caller takes the snapshot of written bytes first, then
  // syncs the output's data, then calls Save, so a state file never claims a
  // byte that is not on stable storage. An error (read-only directory, full
  // disk) leaves no temporary file; the caller warns once and goes on.
  static core::Error Save(const std::string& path, const ResumeState& state);

  // Removes the state file (and a temporary one a killed run left). A file
  // that does not exist is no error.
  static core::Error Remove(const std::string& path);
};

// What ResumeState::Load found beside an output.
struct LoadedState {
  // Why nothing is resumed.
  enum class Ignored {
    kNone,      // no state file, or a state to resume
    kUnusable,  // unreadable, malformed, newer format, another URL, output
                // too short, or no declared length to match against
    kChanged,   // another length or other validators: the file changed
  };

  // What to resume, when the state file matches.
  std::optional<ResumeState> State;
  Ignored Why = Ignored::kNone;
  // Why the state file was ignored, worded for one warning line (it names
  // the state file); no error when there was none or it matched.
  core::Error Err;
  // A state resumed on URL and length alone: Load was given validators and
  // neither kind was on both sides. The caller says so once in the log.
  bool IdentityUnchecked = false;
  // The state was saved for another URL of the same file; Same says how it
  // was told ("ETag \"v1\"", "the sha256 digest"), for the log line.
  bool NewUrl = false;
  std::string Same;
};

// The state file of an output path: output + ".rapt".
std::string StatePath(const std::string& output);
// The temporary file the state file's saves go through: StatePath + ".tmp".
std::string StateTempPath(const std::string& output);
// True when name ends as StatePath or StateTempPath make names end (in any
// ASCII letter case, for file systems that ignore it).
bool IsStateFileName(std::string_view name);

// The bytes the state files of output will still take on its file system
// while a download runs: one block for the state file and one for the
// temporary that replaces it, since both exist for a moment during a save,
// less what regular files at those names hold now. 0 when the file system
// cannot be asked.
std::int64_t StateFileRoom(const std::string& output);

}  // namespace output
