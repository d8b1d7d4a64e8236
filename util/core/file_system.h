// Operations on names in the file system that no open file stands for:
// replacing one file by another durably, removing a name, making a folder,
// the room left. Names are UTF-8 (UTF-16 at the Windows edge). Free
// functions, safe from any thread; one source file per platform.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/core/error.h"
#include "util/core/file.h"

namespace core {

// Puts the file named from in the place of to, durably (not ReplaceFile,
// which windows.h takes for a macro): from's bytes reach
// stable storage first, then from takes to's name in one step (a reader finds
// the old file or the new one, never neither), and the change of names is
// made durable before it returns (the folder synced on POSIX; a move written
// through on Windows). Both names must be on one file system. On failure from
// is left where it was. Windows refuses while anything holds to open (this
// process too, even sharing its deletion), so every handle on either name is
// closed first. fromSynced: whoever wrote from has synced it already (File::
// Sync before its Close), so it is not opened and synced again.
Error ReplaceDurably(const std::string& from, const std::string& to, bool fromSynced = false);

// What Stat finds at a name.
struct PathInfo {
  FileKind Kind = FileKind::kUnknown;  // kUnknown for a link not followed
  // A symbolic link (POSIX) or a reparse point (Windows), looked at itself.
  bool Link = false;
  std::int64_t Size = 0;
  // The storage it takes (POSIX: its blocks; Windows: its allocation size).
  std::int64_t Allocated = 0;
  FileId Id;  // Windows: known for a file on a disk only
};
struct StatResult {
  PathInfo Info;
  Error Err;             // "stat <path>: <reason>"
  bool Missing = false;  // nothing at the name (nor a folder on its way): Err too
};

// Looks at the name path without reading or writing the file; followLinks
// looks at what a link names instead. On POSIX stat(2) or lstat(2); on
// Windows the name's attributes, then its identity and sizes through a
// handle opened for its attributes alone (which a named pipe's server would
// see as a client).
StatResult Stat(const std::string& path, bool followLinks);

// The unit the file system that holds the folder path gives storage in (a
// block, a cluster), in bytes.
std::pair<std::int64_t, Error> AllocationUnit(const std::string& path);

// Removes the name path; no error when nothing is there. A symbolic link is
// removed itself, never what it points to. On Windows the name stays taken
// until every holder of the file has closed it.
Error RemoveFile(const std::string& path);

// Makes the folder path (one level: its parent must exist) with permission
// bits permissions before the umask (POSIX; Windows folders inherit their
// parent's access rules). No error when path is a folder already; an error
// worded as for a name that is not a folder when something else is there.
Error MakeDirectory(const std::string& path, unsigned permissions = 0755);

// The bytes this process may still write to the file system that holds path
// (a folder, or on POSIX any file): what a write by this user would find,
// the superuser's reserve included for the superuser on POSIX, the user's
// quota counted on Windows.
std::pair<std::int64_t, Error> FreeSpace(const std::string& path);

}  // namespace core
