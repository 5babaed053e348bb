// Folder operations of the update run: the cache folders, the temporary folders a
// run assembles an update in, and their removal. Paths are plain file-system paths
// of at most kMaxFolderPath bytes; a longer one fails (1) without touching anything.
//
// Everything here runs on the worker thread. Nothing changes the process umask (the
// daemon has other threads): modes are set with fchmod on what was opened.
#pragma once

#include <cstddef>
#include <string>

namespace autoupdate {

inline constexpr size_t kMaxFolderPath = 1023;  // bytes, without the NUL
inline constexpr unsigned kFolderMode = 0755;
// Update folders are shallow; a deeper tree is refused rather than walked: at most
// this many folders above a file (the package check walks no deeper, and a
// catalogue deeper than that is refused before anything of it is fetched).
inline constexpr int kMaxFolderDepth = 32;

// Makes `folder` with mode 0755, or sets the mode of an existing one to 0755 (a link
// in its place is not followed and fails). 0 ok, 1 failure.
int lk_url_create(const std::string& folder);

// Renames `from` to `to`: 1 when `from` does not exist or rename(2) fails, else 0.
int lk_url_rename(const std::string& from, const std::string& to);

// Removes `path` and, when it is a folder, everything below it. Links are removed,
// never followed, and nothing outside `path` is touched. 0 ok (also when `path`
// does not exist), 1 failure.
int lk_url_remove(const std::string& path);

// Makes a new folder from `pattern` (ending in "XXXXXX", as for mkdtemp) with mode
// 0755; `folder` gets its path. 0 ok, 1 failure.
int lk_url_temporary(const std::string& pattern, std::string& folder);

// Removes what runs that never ended (a crash, a kill) left of their temporary
// folders: the folders beside `pattern` (as given to lk_url_temporary) whose names
// it could have made, owned by this process's user. Links and anything else that
// only looks like one are left alone, and nothing is reached through a link.
// Answers how many were removed.
int lk_url_remove_stale(const std::string& pattern);

// The removal behind lk_url_remove, in one pass over the tree (each folder is read
// once, entries are removed relative to their folder's descriptor). Answers 0 when
// everything is gone, a negative number otherwise.
int deleteDirectory(const std::string& path);

}  // namespace autoupdate
