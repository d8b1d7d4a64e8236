#include "cmd/quayc/output/resume_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "cmd/quayc/output/output_name.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/core/file.h"
#include "util/core/file_system.h"

namespace output {

namespace {

using json = nlohmann::ordered_json;

// A state file is a few hundred bytes; anything far larger is not one of ours
// and is not read into memory.
constexpr std::size_t kMaxStateBytes = 1 << 20;

// The text as the state file stores it: bytes that are not UTF-8 become
// U+FFFD, as the JSON writer replaces them. What a run compares with a saved
// string goes through this first, so such a byte cannot make a state that
// never matches.
std::string storable(std::string_view text) {
  const json value = std::string(text);
  return json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

std::optional<std::int64_t> asInt64(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The bytes of an opaque tag as the file holds them, two lower-case
// hexadecimal digits each: JSON strings hold only UTF-8, and such a tag may
// hold any byte.
std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> fromHex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    if (ec != std::errc() || p != digits.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

core::Error parseSpans(const json& written, std::int64_t limit, std::vector<http::ByteSpan>& out) {
  if (!written.is_array()) return core::Error::New("\"written\" is not an array");
  for (const json& item : written) {
    if (!item.is_array() || item.size() != 2) {
      return core::Error::New("a written span is not a pair of offsets");
    }
    auto begin = asInt64(item[0]);
    auto end = asInt64(item[1]);
    if (!begin || !end) return core::Error::New("a written span is not a pair of offsets");
    if (*begin < 0 || *end <= *begin) {
      return core::Errorf("written span [{}, {}) is empty or negative", *begin, *end);
    }
    if (*end > limit) {
      return core::Errorf("written span [{}, {}) ends past the file's {} bytes", *begin, *end,
                          limit);
    }
    if (!out.empty() && *begin < *out.back().End) {
      return core::Errorf("written span [{}, {}) is out of order or overlaps its predecessor",
                          *begin, *end);
    }
    if (!out.empty() && *begin == *out.back().End) {
      out.back().End = *end;
    } else {
      out.push_back(http::ByteSpan{*begin, *end});
    }
  }
  return core::Error();
}

// The algorithm a state file names by the name AlgorithmName gives.
std::optional<http::DigestAlgorithm> algorithmNamed(std::string_view name) {
  for (auto a : {http::DigestAlgorithm::kMd5, http::DigestAlgorithm::kSha1,
                 http::DigestAlgorithm::kSha256, http::DigestAlgorithm::kSha512}) {
    if (http::AlgorithmName(a) == name) return a;
  }
  return std::nullopt;
}

core::Error parseDigests(const json& digests, std::vector<SavedDigest>& out) {
  if (!digests.is_array()) return core::Error::New("\"digests\" is not an array");
  for (const json& item : digests) {
    const auto bad = [] {
      return core::Error::New("a digest is not an object of a known algorithm and its value");
    };
    if (!item.is_object() || !item.contains("algorithm") || !item.contains("value") ||
        !item["algorithm"].is_string() || !item["value"].is_string()) {
      return bad();
    }
    const auto algorithm = algorithmNamed(item["algorithm"].get<std::string>());
    const auto value = fromHex(item["value"].get<std::string>());
    if (!algorithm || !value || value->size() != http::DigestSize(*algorithm)) return bad();
    if (std::any_of(out.begin(), out.end(),
                    [&](const SavedDigest& d) { return d.Algorithm == *algorithm; })) {
      return core::Error::New("two digests of one algorithm");
    }
    out.push_back({*algorithm, *value});
  }
  return core::Error();
}

// The name of the file url's path ends in ("." for none), by the rule a
// server-named output follows.
std::string fileNameOf(std::string_view url) {
  const std::string bare = report::BareUrl(url);
  const std::size_t scheme = bare.find("://");
  const std::size_t path = bare.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return NameFromPath(DecodePath(path == std::string::npos ? "" : bare.substr(path)));
}

// The SHA-256 of url, in lower-case hexadecimal.
std::string urlHash(std::string_view url) {
  http::Hasher hasher(http::DigestAlgorithm::kSha256);
  hasher.Update(url);
  return http::HexOf(hasher.Final());
}

core::Error parseObject(const json& doc, ResumeState& state) {
  if (!doc.is_object()) return core::Error::New("not a JSON object");
  auto field = [&](const char* name) -> const json* {
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* version = field("version");
  if (version == nullptr) return core::Error::New("no format version");
  auto v = asInt64(*version);
  if (!v || *v < 1) return core::Error::New("the format version is not a positive integer");
  if (*v > ResumeState::kVersion) {
    return core::Errorf("format version {} is newer than this build reads ({})", *v,
                        ResumeState::kVersion);
  }

  auto text = [&](const char* name, std::string& out) -> core::Error {
    const json* f = field(name);
    if (f == nullptr || !f->is_string()) return core::Errorf("\"{}\" is not a string", name);
    out = f->get<std::string>();
    return core::Error();
  };
  auto number = [&](const char* name, std::int64_t& out) -> core::Error {
    const json* f = field(name);
    auto n = f == nullptr ? std::nullopt : asInt64(*f);
    if (!n || *n < -1) return core::Errorf("\"{}\" is not an integer of -1 or more", name);
    out = *n;
    return core::Error();
  };
  if (auto err = text("url", state.Url)) return err;
  if (*v >= 2) {
    if (auto err = text("urlSha256", state.UrlSha256)) return err;
    const auto hash = fromHex(state.UrlSha256);
    if (!hash || hash->size() != http::DigestSize(http::DigestAlgorithm::kSha256) ||
        http::HexOf(*hash) != state.UrlSha256) {
      return core::Error::New("\"urlSha256\" is not a SHA-256 in lower-case hexadecimal");
    }
  } else {
    // The first version kept the whole URL (its password hidden): read it
    // as the second, so a state left by an older build resumes under the
    // same URL and is saved again without the URL's query.
    state.UrlSha256 = urlHash(state.Url);
    state.Url = storable(report::BareUrl(state.Url));
  }
  if (auto err = number("length", state.Length)) return err;
  if (auto err = number("cap", state.Cap)) return err;
  if (state.Cap == 0) return core::Error::New("\"cap\" is 0 (no cap is written as -1)");
  if (auto err = text("etag", state.ETag)) return err;
  if (!state.ETag.empty() && http::EntityTag(state.ETag) != state.ETag) {
    return core::Error::New("\"etag\" is not an entity tag");
  }
  if (const json* opaque = field("opaqueEtag")) {
    // Written only for a tag that is no entity tag, and never beside one.
    std::optional<std::string> bytes;
    if (opaque->is_string()) bytes = fromHex(opaque->get<std::string>());
    if (!bytes || bytes->empty()) {
      return core::Error::New("\"opaqueEtag\" is not a string of hexadecimal digit pairs");
    }
    if (!state.ETag.empty() || !http::Identity{*bytes, ""}.OpaqueTag()) {
      return core::Error::New("\"opaqueEtag\" is an entity tag, or given beside one");
    }
    state.OpaqueETag = std::move(*bytes);
  }
  if (auto err = text("lastModified", state.LastModified)) return err;
  if (const json* digests = field("digests")) {
    if (auto err = parseDigests(*digests, state.Digests)) return err;
  }

  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  if (state.Length >= 0) limit = state.Length;
  if (state.Cap > 0) limit = std::min(limit, state.Cap);
  const json* written = field("written");
  if (written == nullptr) return core::Error::New("\"written\" is missing");
  return parseSpans(*written, limit, state.Written);
}

// What readState found at the state file's name.
struct stateText {
  std::string Text;
  bool Missing = false;  // nothing there: no error, nothing to resume
  core::Error Err;
};

// Reads the state file if it is a regular file. Anything else there (a FIFO,
// a device, a directory, a symbolic link to anything) is refused without
// being opened for reading or followed: opening a FIFO would wait for a
// writer for good, and a link is not a file this program made. The lstat
// spares a device the side effects of an open; the open itself (without
// blocking, without following) and its fstat close the race with a name
// replaced in between.
stateText readState(const std::string& path) {
  stateText out;
  const core::StatResult there = core::Stat(path, false);
  if (there.Err) {
    if (there.Missing) {
      out.Missing = true;
    } else {
      out.Err = there.Err;
    }
    return out;
  }
  auto refuse = [&](bool link) {
    out.Err = core::Error::New(link ? "it is a symbolic link" : "it is not a regular file");
    return out;
  };
  if (there.Info.Kind != core::FileKind::kRegular) return refuse(there.Info.Link);
  auto [file, err, failure] = core::File::Open(
      path, {.access = core::OpenMode::Access::kRead, .noFollow = true, .nonBlocking = true});
  if (err) {
    if (failure == core::OpenFailure::kMissing) {
      out.Missing = true;
    } else if (failure == core::OpenFailure::kLink) {
      return refuse(true);
    } else {
      out.Err = err;
    }
    return out;
  }
  if (file.Kind() != core::FileKind::kRegular) return refuse(false);
  std::array<char, 4096> chunk;
  for (;;) {
    auto [n, rerr] = file.Read(std::span<char>(chunk));
    out.Text.append(chunk.data(), n);
    if (rerr == core::ErrEOF) return out;
    if (rerr) {
      out.Text.clear();
      out.Err = rerr;
      return out;
    }
    if (out.Text.size() > kMaxStateBytes) {
      out.Text.clear();
      out.Err = core::Errorf("larger than {} bytes", kMaxStateBytes);
      return out;
    }
  }
}

// How much of a refused text a reason quotes: enough to recognise the file,
// never a whole planted file in one log line.
constexpr std::size_t kQuotedPrefix = 64;

// The JSON reader's reason for refusing text, without the part that quotes
// what it last read (a token of any length, such as an unfinished string of
// the whole file), and with the text's first bytes quoted and escaped.
core::Error readerError(std::string_view what, std::string_view text) {
  std::string_view reason = what;
  if (auto cut = reason.find("; last read: "); cut != std::string_view::npos) {
    reason = reason.substr(0, cut);
  }
  return core::Errorf("{}; it begins {}", report::EscapeControls(reason),
                      report::QuoteRemote(text.substr(0, kQuotedPrefix)));
}

// The folder that holds path, "." for a bare name. Paths are UTF-8, which
// std::filesystem reads in the ANSI code page on Windows unless told.
std::string folderOf(const std::string& path) {
  const std::u8string dir =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path().u8string();
  return dir.empty() ? std::string(".") : std::string(dir.begin(), dir.end());
}

constexpr std::string_view kStateSuffix = ".rapt";
constexpr std::string_view kTempSuffix = ".tmp";

std::string tempPath(const std::string& path) { return path + std::string(kTempSuffix); }

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string StatePath(const std::string& output) { return output + std::string(kStateSuffix); }

std::string StateTempPath(const std::string& output) { return tempPath(StatePath(output)); }

std::int64_t StateFileRoom(const std::string& output) {
  const auto [block, err] = core::AllocationUnit(folderOf(output));
  if (err) return 0;
  std::int64_t room = 2 * block;
  for (const std::string& path : {StatePath(output), StateTempPath(output)}) {
    const core::StatResult there = core::Stat(path, false);
    if (!there.Err && there.Info.Kind == core::FileKind::kRegular) room -= there.Info.Allocated;
  }
  return std::max<std::int64_t>(room, 0);
}

bool IsStateFileName(std::string_view name) {
  return endsWithIgnoringAsciiCase(name, kStateSuffix) ||
         endsWithIgnoringAsciiCase(name, std::string(kStateSuffix) + std::string(kTempSuffix));
}

ResumeState ResumeState::New(std::string_view url, std::int64_t length, std::int64_t cap,
                             const http::Identity& id,
                             const std::vector<http::ExpectedDigest>& digests) {
  ResumeState state;
  state.Url = storable(report::BareUrl(url));
  state.UrlSha256 = urlHash(report::RedactUrl(url));
  for (const http::ExpectedDigest& d : digests) {
    const bool known =
        std::any_of(state.Digests.begin(), state.Digests.end(),
                    [&](const SavedDigest& s) { return s.Algorithm == d.Algorithm; });
    if (!known) state.Digests.push_back({d.Algorithm, d.Value});
  }
  state.Length = length;
  state.Cap = cap > 0 ? cap : -1;
  if (id.OpaqueTag()) {
    state.OpaqueETag = id.ETag;
  } else {
    state.ETag = http::EntityTag(id.ETag);
  }
  state.LastModified = storable(id.LastModified);
  return state;
}

std::string ResumeState::Serialize() const {
  json spans = json::array();
  for (const http::ByteSpan& s : Written) spans.push_back(json::array({s.Begin, *s.End}));
  json doc = {{"version", kVersion},       {"url", Url},
              {"urlSha256", UrlSha256},    {"length", Length},
              {"cap", Cap > 0 ? Cap : -1}, {"etag", ETag}};
  if (!OpaqueETag.empty()) doc["opaqueEtag"] = toHex(OpaqueETag);
  doc["lastModified"] = LastModified;
  if (!Digests.empty()) {
    json digests = json::array();
    for (const SavedDigest& d : Digests) {
      digests.push_back(
          {{"algorithm", http::AlgorithmName(d.Algorithm)}, {"value", toHex(d.Value)}});
    }
    doc["digests"] = std::move(digests);
  }
  doc["written"] = std::move(spans);
  // Bytes that are not UTF-8 are replaced rather than thrown about; the
  // comparisons in Load and SameVersion replace them the same way.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::pair<ResumeState, core::Error> ResumeState::Parse(std::string_view text) {
  ResumeState state;
  try {
    const json doc = json::parse(text);
    if (auto err = parseObject(doc, state)) return {ResumeState(), err};
  } catch (const json::exception& e) {
    return {ResumeState(), readerError(e.what(), text)};
  }
  return {std::move(state), core::Error()};
}

LoadedState ResumeState::Load(const std::string& output, std::string_view url, std::int64_t length,
                              std::int64_t cap, std::optional<http::Identity> now,
                              const std::vector<http::ExpectedDigest>& digests) {
  const std::string path = StatePath(output);
  auto unusable = [&](const core::Error& why) {
    LoadedState out;
    out.Why = LoadedState::Ignored::kUnusable;
    out.Err = core::Errorf("ignoring {}: {}", path, why);
    return out;
  };

  stateText read = readState(path);
  // No state file is the common case of a download never begun: nothing to say.
  if (read.Missing) return LoadedState();
  if (read.Err) return unusable(read.Err);
  auto [state, perr] = Parse(read.Text);
  if (perr) return unusable(perr);

  // A digest of an algorithm both sides have tells the file: equal, the
  // same; different, another.
  std::optional<bool> sameDigest;
  std::string digestName;
  for (const SavedDigest& saved : state.Digests) {
    for (const http::ExpectedDigest& d : digests) {
      if (d.Algorithm != saved.Algorithm) continue;
      const bool equal = d.Value == saved.Value;
      if (!equal || !sameDigest) digestName = std::string(http::AlgorithmName(d.Algorithm));
      sameDigest = sameDigest.value_or(true) && equal;
    }
  }
  const bool sameUrl = state.UrlSha256 == urlHash(report::RedactUrl(url));
  std::string sameBy;
  if (!sameUrl) {
    // Another URL: only the file's identity ties the saved bytes to it. A
    // strong ETag tells versions of one resource apart, not resources: two
    // files of one size and time may well share one (a tag made of both),
    // so across URLs it ties only a file of the same name (a renewed
    // signed link, a mirror), where a digest ties any.
    const bool strongTag = now && !state.ETag.empty() && state.ETag.front() == '"' &&
                           now->StrongTag() && now->ETag == state.ETag &&
                           fileNameOf(state.Url) == fileNameOf(url);
    if (state.Length == length && length >= 0 && sameDigest.value_or(true) &&
        (strongTag || sameDigest.value_or(false))) {
      sameBy = strongTag ? "ETag " + state.ETag : "the " + digestName + " digest";
    } else {
      return unusable(
          core::Errorf("it was saved for another URL ({})", report::EscapeControls(state.Url)));
    }
  }
  if (state.Length != length) {
    LoadedState out;
    out.Why = LoadedState::Ignored::kChanged;
    out.Err = core::Errorf(
        "ignoring {}: the server declares a length of {} bytes, the saved "
        "download one of {}",
        path, length, state.Length);
    return out;
  }
  // The answer's texts as the state stores them, so a byte that is not
  // UTF-8 cannot make a state that never matches.
  if (now) now->LastModified = storable(now->LastModified);
  // Another URL's validators are another server's: the identity that let
  // the state continue is all there is to compare.
  const http::Comparison same = now && sameUrl
                                    ? http::Compare(state.Saved(), *now)
                                    : http::Comparison{http::Comparison::Result::kSame, {}};
  if (same.result == http::Comparison::Result::kDiffers) {
    LoadedState out;
    out.Why = LoadedState::Ignored::kChanged;
    out.Err = core::Errorf(
        "ignoring {}: the server's validators differ from the saved ones "
        "(ETag {} and Last-Modified {} then)",
        path,
        !state.ETag.empty()         ? state.ETag
        : !state.OpaqueETag.empty() ? report::QuoteRemote(state.OpaqueETag)
                                    : std::string("none"),
        state.LastModified.empty() ? "none" : report::QuoteRemote(state.LastModified));
    return out;
  }
  if (sameDigest == false) {
    LoadedState out;
    out.Why = LoadedState::Ignored::kChanged;
    out.Err = core::Errorf("ignoring {}: the server's {} digest differs from the saved one", path,
                           digestName);
    return out;
  }
  if (length < 0) {
    return unusable(core::Error::New("the server declares no length to match the saved bytes"));
  }

  const core::StatResult there = core::Stat(output, true);
  if (there.Err) return unusable(there.Err);
  if (there.Info.Kind != core::FileKind::kRegular) {
    return unusable(core::Errorf("{} is not a regular file", output));
  }
  const std::int64_t claimed = state.Written.empty() ? 0 : *state.Written.back().End;
  if (there.Info.Size < claimed) {
    return unusable(core::Errorf("{} holds {} bytes, fewer than the {} it claims", output,
                                 there.Info.Size, claimed));
  }

  state.Cap = cap > 0 ? cap : -1;
  const std::int64_t extent = state.Cap > 0 ? std::min(length, state.Cap) : length;
  std::vector<http::ByteSpan> kept;
  for (const http::ByteSpan& s : state.Written) {
    if (s.Begin >= extent) break;
    kept.push_back(http::ByteSpan{s.Begin, std::min(*s.End, extent)});
  }
  state.Written = std::move(kept);
  LoadedState out;
  out.IdentityUnchecked = same.result == http::Comparison::Result::kUnknown && !sameDigest;
  out.NewUrl = !sameUrl;
  out.Same = std::move(sameBy);
  out.State = std::move(state);
  return out;
}

core::Error ResumeState::Save(const std::string& path, const ResumeState& state) {
  const std::string tmp = tempPath(path);
  const std::string text = state.Serialize();
  auto fail = [&](core::Error err) {
    (void)core::RemoveFile(tmp);  // best effort: the error to report is err
    return err;
  };
  {
    // Whatever is at the temporary name is removed, then the name is made
    // anew: truncating would write through a hard link planted there, and
    // opening a FIFO would wait for a reader. An exclusive create makes a
    // file of our own or fails; it never follows a symbolic link. Removing
    // a link never touches what it points to.
    if (auto uerr = core::RemoveFile(tmp)) return uerr;
    auto [file, err, failure] = core::File::Open(tmp, {.access = core::OpenMode::Access::kWrite,
                                                       .create = core::OpenMode::Create::kExclusive,
                                                       .noFollow = true});
    if (err) return err;
    if (auto werr = file.Write(text).err) return fail(werr);
    if (auto serr = file.Sync()) return fail(serr);
    // Closed before the replace: Windows refuses to move a file that is open.
    if (auto cerr = file.Close()) return fail(cerr);
  }
  if (core::Error err = core::ReplaceDurably(tmp, path, /*fromSynced=*/true)) return fail(err);
  return core::Error();
}

core::Error ResumeState::Remove(const std::string& path) {
  core::Error err = core::RemoveFile(path);
  core::Error terr = core::RemoveFile(tempPath(path));
  return err ? err : terr;
}

}  // namespace output
