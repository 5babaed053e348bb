// The daemon's pid lock. The lock, not the file, marks a running daemon: the file is
// removed before its descriptor (and with it the lock) is released, so that a daemon
// starting meanwhile never loses the file it has just written.
#pragma once

#include <string>

#include "foundation/core/UniqueFd.h"

namespace webd {

enum class PidFileResult { Locked, OpenFailed, HeldElsewhere };

// Opens or makes `path` (0600, links not followed), takes an exclusive non-blocking
// flock and writes the process id into it. Logs at Error level and answers no
// descriptor when the file cannot be opened or is locked elsewhere (`result` says
// which).
foundation::UniqueFd getPidFile(const std::string& path, PidFileResult* result);

// Removes the file, then closes the descriptor.
void releasePidFile(const std::string& path, foundation::UniqueFd fd);

}  // namespace webd
