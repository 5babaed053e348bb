// SMB file shares, mounted and unmounted by two outside helper programs, Mountprop
// and Unmountprop (in the Helpers location). Each helper serves one request: the
// daemon starts it with a socket pair end as its standard input and output, an
// empty environment and no blocked signal, writes the request and reads the reply.
//
// Mount request: three strings, each a u32 byte length (native order) and that many
// bytes of UTF-8 without NUL, at most kMaxShareText bytes: the share URL as
// configured (smb://[DOMAIN;]host/share[/path]), the user name, the password.
// Mount reply: u32 result (0 mounted, 1-6 failures); with 0 also a u16 mount id,
// then the mount point and the share folder, each a u32 length and its bytes
// (shorter than 1024 bytes).
// Unmount request: u32 length and the mount point's bytes, then the u16 mount id.
// Reply: u32, 0 = unmounted.
//
// Thread: the worker thread. A helper that breaks the protocol, answers a result
// outside 0-6, dies, cannot be started, or does not finish within the time limit is
// killed by its pid and reaped; the mount then fails with mount word 3 (MountError)
// and the daemon goes on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace autoupdate {

inline constexpr size_t kMaxShareText = 1023;  // bytes of each request string
inline constexpr size_t kMaxSharePath = 1023;  // bytes of each reply path
inline constexpr const char* kMountHelper = "Mountprop";
inline constexpr const char* kUnmountHelper = "Unmountprop";

// Mount words (MountError).
enum MountError : uint32_t {
    kMountInvalidCredentials = 0,
    kMountInvalidShare = 1,
    kMountOtherError = 2,  // helper result 2
    kMountFailed = 3,      // server not found, helper failure, a text too long
};

// Helper results.
enum MountResult : uint32_t {
    kMountResultMounted = 0,
    kMountResultFirstFailure = 1,
    kMountResultServerNotFound = 4,
    kMountResultInvalidCredentials = 5,
    kMountResultInvalidShare = 6,
    kMountResultLast = 6,
};

// The mount word of a failure result 1-6, and the log line it is written with
// (lk_log_file), or nullptr.
uint32_t mountErrorWord(uint32_t result);
const char* mountErrorLine(uint32_t result);

// The mount helper's reply, read from the bytes received so far.
struct MountReply {
    enum class Parse { Incomplete, Complete, Invalid };
    uint32_t result = 0;
    uint16_t mountId = 0;
    std::string mountPoint;
    std::string shareFolder;

    // Complete once a whole reply is in `bytes`; Invalid for a result above 6, a
    // path length of 1024 or more, or a NUL in a path. Bytes after a complete
    // reply are ignored.
    Parse parse(std::string_view bytes);
};

struct ShareHelpers {
    std::string mountprop;  // program paths
    std::string unmountprop;
    std::chrono::milliseconds limit{std::chrono::seconds(120)};  // per helper run

    // The installed helpers in the Helpers location, 120 s each.
    static ShareHelpers installed();
};

// Writes one length-prefixed string of a request; false when it did not go out
// whole before `deadline`.
bool writeToMountprop(int socket, std::string_view text,
                      std::chrono::steady_clock::time_point deadline);

// Mounts `shareUrl`. 0: mounted, `shareFolder` (where the run fetches from),
// `mountPoint` and `mountId` set; 1: failed with `mountError`.
int lk_url_mount(const std::string& shareUrl, const std::string& user, const std::string& password,
                 std::string& shareFolder, std::string& mountPoint, uint16_t& mountId,
                 uint32_t& mountError, const ShareHelpers& helpers = ShareHelpers::installed());

// true when the helper answered that `mountPoint` was unmounted.
bool lk_url_unmount(uint16_t mountId, const std::string& mountPoint,
                    const ShareHelpers& helpers = ShareHelpers::installed());

}  // namespace autoupdate
