// The update daemon's status record and the one message of its status sockets,
// byte for byte as the update client and the daemon exchange them (native byte
// order, no padding).
#pragma once

#include <cstddef>
#include <cstdint>

namespace autoupdate {

// Comments name a state without its prefix: UpdateError is kLKStatusUpdateError.
enum LKStatus : int32_t {
    kLKStatusUpToDate = 0,
    kLKStatusUpdated = 1,
    kLKStatusDownloading = 2,
    kLKStatusCopying = 3,
    kLKStatusChecking = 4,
    kLKStatusInstalling = 5,
    kLKStatusDownloadError = 6,
    kLKStatusCopyError = 7,
    kLKStatusUpdateError = 8,
    kLKStatusCheckError = 9,
    kLKStatusMountError = 10,
    kLKStatusCancelling = 11,
    kLKStatusCancelled = 12,
    kLKStatusInterrupted = 13,
    kLKStatusNone = 14,
    kLKStatusNotConfigured = 15,
    kLKStatusVendorUpdating = 16,
};
inline constexpr int32_t kLKStatusLast = kLKStatusVendorUpdating;
constexpr uint32_t stateBit(LKStatus state) {
    return uint32_t{1} << state;
}
// The states that end an update.
inline constexpr uint32_t kLKFinalStates =
    stateBit(kLKStatusUpToDate) | stateBit(kLKStatusUpdated) | stateBit(kLKStatusDownloadError) |
    stateBit(kLKStatusCopyError) | stateBit(kLKStatusUpdateError) | stateBit(kLKStatusCheckError) |
    stateBit(kLKStatusMountError) | stateBit(kLKStatusCancelled) | stateBit(kLKStatusInterrupted);
// The set as the status socket's protocol has always had it.
static_assert(kLKFinalStates == 0x37C3);
constexpr bool isFinalState(int32_t state) {
    return state >= 0 && state <= kLKStatusLast && (kLKFinalStates >> state & 1) != 0;
}

// Which server a record speaks of.
enum LKServerKind : uint32_t {
    kLKPrimaryHttp = 0,
    kLKPrimaryFileShare = 1,
    kLKPrimaryVendor = 2,
    kLKSecondaryHttp = 3,
    kLKSecondaryFileShare = 4,
    kLKSecondaryVendor = 5,
};

// What started an update.
enum LKTrigger : uint32_t {
    kLKTriggerWorld = 0,     // update-now on the socket for everyone
    kLKTriggerSchedule = 1,  // the schedule timer
    kLKTriggerOwner = 2,     // update-now from root, the on-connection timer, a resume
};

inline constexpr size_t kLKTextBytes = 1024;

#pragma pack(push, 1)
struct lk_status_record {
    int32_t state;
    char server_url[kLKTextBytes];
    uint32_t server_kind;
    uint32_t trigger;
    int32_t timestamp;
    union {
        uint32_t error;                // Installing to MountError
        char item_path[kLKTextBytes];  // Downloading, Copying, VendorUpdating
    };
    uint32_t total_bytes;
    uint32_t done_bytes;
    uint32_t total_files;
    uint32_t done_files;
};

enum LKRequest : uint32_t {
    kLKUpdateNow = 0,
    kLKCancelUpdate = 1,
    kLKPreferencesChanged = 2,
    kLKGetStatus = 4,
    kLKSubscribe = 5,
};
enum LKReply : uint32_t { kLKAccepted = 0, kLKRefused = 1 };

struct lk_ipc_message {
    uint32_t code;
    lk_status_record record;
};
#pragma pack(pop)

static_assert(sizeof(lk_status_record) == 2080);
static_assert(offsetof(lk_status_record, server_url) == 4);
static_assert(offsetof(lk_status_record, server_kind) == 1028);
static_assert(offsetof(lk_status_record, trigger) == 1032);
static_assert(offsetof(lk_status_record, timestamp) == 1036);
static_assert(offsetof(lk_status_record, error) == 1040);
static_assert(offsetof(lk_status_record, total_bytes) == 2064);
static_assert(offsetof(lk_status_record, done_files) == 2076);
static_assert(sizeof(lk_ipc_message) == 2084);
static_assert(offsetof(lk_ipc_message, record) == 4);

}  // namespace autoupdate
