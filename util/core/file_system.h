// Operations on names in the file system that no open file stands for:
// replacing one file by another durably, removing a name, making a folder,
// the room left. Names are UTF-8 (UTF-16 at the Windows edge). Free
// functions, safe from any thread; one source file per platform.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/core/error.h"

namespace core {

// Puts the file named from in the place of to, durably (not ReplaceFile,
// which windows.h takes for a macro): from's bytes reach
// stable storage first, then from takes to's name in one step (a reader finds
// the old file or the new one, never neither), and the change of names is
// made durable before it returns (the folder synced on POSIX; a move written
// through on Windows). Both names must be on one file system. On failure from
// is left where it was. Windows refuses while another process holds to open
// without sharing its deletion.
Error ReplaceDurably(const std::string& from, const std::string& to);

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
