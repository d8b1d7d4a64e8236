// The resume state of one output file: what a later run needs to continue a
// download (the URL, the server's length and validators, the bytes already
// on disk), kept in "<output>.rapt" as JSON. Pure data and free-standing file
// operations, no network; safe to use from any thread on distinct paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "util/core/error.h"

namespace output {

struct LoadedState;

struct ResumeState {
  // The format version this build writes; a file with a higher one is ignored.
  static constexpr int kVersion = 1;

  // The URL as RedactUrl gives it (password replaced by "***"): the file never
  // holds a secret, and matching compares redacted forms.
  std::string Url;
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
  // The bytes on disk: sorted, merged, non-empty half-open spans, none past
  // Length (when known) or Cap (when set).
  std::vector<http::ByteSpan> Written;

  friend bool operator==(const ResumeState&, const ResumeState&) = default;

  // A state with nothing written yet, for a download of url whose server
  // declared length and the identity id, under cap (-1 or 0 for none): the
  // URL redacted, every text as Serialize will store it (bytes that are not
  // UTF-8 replaced), so the state compares the same before and after a
  // round trip through its file.
  static ResumeState New(std::string_view url, std::int64_t length, std::int64_t cap,
                         const http::Identity& id);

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
  // continued by a run for url (compared after RedactUrl) whose server
  // declares length now and whose cap is cap (-1 or 0 for none).
  //   kUnusable: the state file is not a regular file (a symbolic link, a
  //     FIFO, a directory: refused without being followed, or opened for
  //     reading where that could wait), cannot be read or parsed, comes
  //     from a newer build, names another URL, claims bytes beyond the end of output (or
  //     output is missing or not a regular file), or neither side knows a
  //     length, so nothing ties the saved bytes to the file;
  //   kChanged: the saved length differs from length (one side may be -1),
  //     or, when now is given, the validators differ.
  // No state file at all is no error. A state to resume carries the run's
  // cap, and its Written spans are cut at the bytes this run fetches
  // (length, or cap when lower), so the caller can restore its table from
  // them and save the state back as it is.
  // With now (the identity of the answer at hand), a state whose identity
  // differs by Compare is kChanged too, and a state resumed without a
  // validator to compare sets IdentityUnchecked.
  static LoadedState Load(const std::string& output, std::string_view url, std::int64_t length,
                          std::int64_t cap, std::optional<http::Identity> now = std::nullopt);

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
