// The install helper's pid-and-result file as the daemon reads it: two native u32,
// the helper's pid and its result (kHelperRunning while the installation runs, then
// 0 or the deployer's failure code). The helper holds an open-file-description
// write lock on the whole file from before it writes until it exits; that lock,
// not the pid (which the system may have given to another process since), tells
// whether the helper still runs.
//
// The file lies in a folder only root writes, and the helper (root) makes it; a file
// that is not a regular file of exactly kHelperRecordBytes owned by root is not the
// helper's and is not used. (Under a test root, ZELMOR_ROOT set, a daemon that is not
// root takes files of its own user instead, since its helpers run as that user.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/core/UniqueFd.h"

namespace autoupdate {

inline constexpr uint32_t kHelperRunning = 0x7fffffff;
inline constexpr size_t kHelperRecordBytes = 8;

struct trellick_pid_file {
    uint32_t pid;
    uint32_t result;
};
static_assert(sizeof(trellick_pid_file) == kHelperRecordBytes);

class InstallHelperRecord {
  public:
    enum class Lock { Held, Free, Unknown };

    // Opens `path` without following a link and checks it as above; nullopt when it
    // is missing or fails a check.
    static std::optional<InstallHelperRecord> open(const std::string& path);

    // The record as the file holds it now; nullopt when it is no longer 8 bytes or
    // cannot be read.
    std::optional<trellick_pid_file> read() const;

    // Whether another open file description holds a write lock on the whole file:
    // the same kind of lock the helper takes, so each poll sees the helper's own.
    Lock lock() const;

  private:
    explicit InstallHelperRecord(foundation::UniqueFd fd) : fd_(std::move(fd)) {}
    foundation::UniqueFd fd_;
};

}  // namespace autoupdate
