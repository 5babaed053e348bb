// Reading a file on a share that another user mounted. A FUSE share mounted by a
// desktop user (without allow_root) refuses every other process, root included,
// unless its user and group ids, real, effective and saved, are the mount's
// owner's; a file-system identity alone (setfsuid) does not pass that check. So a
// source root cannot open is opened by a short-lived child process that takes the
// owner's whole identity (ids and supplementary groups) and hands the descriptor
// back; the daemon then reads it as root. The child shares nothing with the daemon
// once forked: a signal or a debugger the owner aims at it cannot reach the daemon,
// and it is never dumpable.
//
// Thread: any; used by the downloader on the worker thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/UniqueFd.h"

namespace autoupdate {

struct MountOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// /proc/self/mountinfo is read up to this many bytes.
inline constexpr size_t kMaxMountInfoBytes = size_t{4} << 20;

// The mount of `mountinfo` (the text of /proc/self/mountinfo) that holds the
// absolute, canonical `path`: the one with the longest mount point above it (the
// last listed of equal ones: it lies on top). Its mount point, and the owner its
// super options name ("user_id=", "group_id=", as FUSE gives them), if any.
struct MountFound {
    std::string point;
    std::optional<MountOwner> named;
};
std::optional<MountFound> mountHolding(std::string_view mountinfo, const std::string& path);

// The user who owns the file system holding `path`: the one its mount names, or
// else the owner of the mount point. nullopt when none is found, or it is root
// (who was refused already).
std::optional<MountOwner> mountOwner(const std::string& path);

// The owner's supplementary groups, with the primary one first.
std::vector<gid_t> ownerGroups(const MountOwner& owner);

// Reaps the child `pid` once it has ended, waiting `limit` at most; one still there
// is kept and reaped by a later call (of this or reapLeftChildren) once it ends. A
// child stuck in a read that its share never answers may outlive SIGKILL for long:
// nobody waits for it longer.
void reapWithin(pid_t pid, std::chrono::milliseconds limit);
// What a child that is done with, or killed, is given to end.
inline constexpr std::chrono::milliseconds kChildEndWait{500};
// Reaps the kept children that have ended; how many are still kept.
size_t reapLeftChildren();

// Opens `path` read-only as `owner`, never through a final link and only when it is
// a regular file; `st` gets its status. An invalid descriptor when that fails or
// the child gives no answer within `limit` (a hung share; the child is killed).
foundation::UniqueFd openAsOwner(const MountOwner& owner, const std::string& path, struct stat& st,
                                 std::chrono::milliseconds limit);

}  // namespace autoupdate
