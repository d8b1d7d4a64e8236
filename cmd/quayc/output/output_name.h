// Naming the output file from the server's answer (for -o ""): the decoded
// path of the final URL, replaced by a Content-Disposition "filename" when
// one is given and usable. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/error.h"

namespace output {

// The name of the configuration file the program reads from its working
// directory: a download must never become it.
inline constexpr std::string_view kConfigFileName = "config.json";

// Whose file systems a name the server chooses must suit: POSIX ones alone,
// or Windows' too.
enum class NameRules {
  kPosix,
  kWindows,
};

// The rules of the system rapt runs on (output_name_posix.cpp,
// output_name_windows.cpp). Windows' apply on Windows only: on POSIX a name
// such as "a:b" or "aux.c" is an ordinary file, and refusing it would change
// what a Linux run saves; a file copied to a Windows share later meets that
// share's rules there, as any other file does.
NameRules HostNameRules();

// The last segment of a decoded URL path: "." for an empty path, "/" when
// only slashes remain, otherwise the text after the last "/" once trailing
// slashes are stripped.
std::string NameFromPath(std::string_view decodedPath);

// Percent-decodes a URL path; an escape that is not two hex digits is kept
// as it stands.
std::string DecodePath(std::string_view path);

// The last path segment (after the last "/" or "\") of the header's
// "filename" parameter, when the header parses and names one; nothing
// otherwise. The segment is not checked (see CheckOutputName).
std::optional<std::string> DispositionName(std::string_view header);

// DispositionName, when it is a usable name (CheckOutputName); nothing
// otherwise.
std::optional<std::string> NameFromDisposition(std::string_view header,
                                               NameRules rules = HostNameRules());

// The rules for a name the server chooses. It must not name a directory
// ("", ".", "..", "/"), hold a "/", start with a dot (a hidden file, often
// a shell's or a tool's own configuration), hold a control character (C0,
// DEL or C1, NUL included), be anything but valid UTF-8 (the log and the
// -json summary could not name it as it is on disk), hold a bidirectional
// control (which would show the name in another order than it has), be the
// program's configuration file, or end as a state file's name does
// (".rapt", ".rapt.tmp"; both in any letter case, for file systems that
// ignore it). Under Windows' rules it must also hold none of \ : * ? " < >
// | (a folder's separator, a drive or an alternate data stream, wildcards,
// redirections), not end in a dot or a space (which Windows drops, so the
// file would get another name than the one checked), and not be a device's
// name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, and COM and LPT
// with a superscript 1, 2 or 3; in any letter case, with any extension, and
// spaces before it, which Windows reads as that device). Returns why a name
// is refused, the name quoted and escaped; no error when it is usable.
core::Error CheckOutputName(std::string_view name, NameRules rules = HostNameRules());

// The name for -o "": the Content-Disposition name when the header gives a
// usable one, else the URL's name when that is usable.
struct NameChoice {
  std::string Name;  // empty when Err is set
  // Neither name is usable: why the URL's name was refused.
  core::Error Err;
  // A Content-Disposition name that was refused, and why (escaped); empty
  // when none was.
  std::string Refused;
};
NameChoice ChooseOutputName(std::string_view urlName, std::optional<std::string_view> disposition,
                            NameRules rules = HostNameRules());

}  // namespace output
