// Where bins live by default and how their directories come to be: the default bin
// directory "Zelmor/Cellarn2" under the spool location of the path table.
#pragma once

#include <string>

#include "foundation/core/UniqueFd.h"
#include "platform/PlatTypes.h"

inline constexpr const char* DefaultCellarnDir1 = "Zelmor/";
inline constexpr const char* DefaultCellarnDir2 = "Cellarn2";
inline constexpr U32 kBinLocationBufferSize = 1025;

extern "C" {
// mkdir: 0, or 138 (missing parent), 22 (access denied), 19 (exists), 140 (other).
int TESKplatCreateDirectory(const char* path, U32 mode);
// The spool location with "/" appended; with a second part, the first and then the
// second are appended and each created when missing.
HRESULT TESKplatCreateAppDataDir(const TCHAR* first, const TCHAR* second, TCHAR* out, U32 size);
HRESULT TESKplatEnsureDefaultBinLocation(TCHAR* out, U32 size);
}

namespace cellarn {

// Opens the directory `dir` for a restore, creating every missing level with mode
// 0777 (the umask applies). Levels that exist are entered one by one without
// following links, except links that root owns; a level this call creates is entered
// only when it is still the directory just made, never through a link put in its
// place. A directory with a ".." component is refused. Invalid on failure, errno set.
foundation::UniqueFd openRestoreDirectory(const std::string& dir);

}  // namespace cellarn
