// Moving one file for the update run: lk_url_get copies a file from an HTTP or
// HTTPS server, or from a local path (a mounted share, or the daemon's own folders),
// to a local file, checking its size and keyed checksum while writing it, reporting
// progress through a callback whose answer can abort, and classifying every failure
// into the error words the run puts into its status record (download word with
// DownloadError, copy word with CopyError).
//
// Thread: the worker thread only. One Downloader (its libcurl share, the server
// and proxy authentication it learnt) serves every transfer of the daemon;
// lk_url_get uses the daemon's one (lk_url_downloader). Tests make their own with
// short limits.
//
// What the daemon refuses, whatever the server says:
// - other schemes than http and https: on the first URL download word 8, on a
//   redirect word 4, before anything is read (a redirect to file:// would copy a
//   local file into the update folder);
// - a user name inside the URL: word 8, no connection;
// - credentials (server and proxy) are only ever sent to the scheme, host and port
//   that asked for them: a redirect to another host gets none;
// - a body longer than expected: the transfer stops at `size` + 1 bytes (word 5);
//   a catalogue entry's file (`listed`) is always checked, so a listed size of 0
//   takes no byte; an unlisted transfer stops past `maxBytes` (word 5);
// - a transfer that takes too long: past DownloadLimits::transferBound, or past
//   the end of the run it belongs to (word 2; copies from a share: copy word 1);
// - a header block that breaks off or is too large: word 4.
//
// A file of a server's share (`remote`, not `http`) is opened and read by a child
// process the downloader kills when the transfer's bound passes or the progress
// callback answers abort (ShareRead.h): a share that stops answering holds neither
// the worker nor a stop. Where root may not open it (a share another user mounted)
// the child takes the identity of the mount's owner (ShareOwner.h); still never
// through a link and only a regular file.
//
// A destination is always a new file: an existing one is removed first, never
// written through; after any failure, a mismatch included, it is removed: nothing
// that did not check out stays in the cache. A checked local copy of a file this downloader itself
// wrote and checked, unchanged since (same inode, size, times), is made a second name of that file:
// it matched then, so neither its bytes nor its keyed checksum are gone through again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/Value.h"

namespace autoupdate {

// Download words (DownloadError).
enum DownloadError : uint32_t {
    kDownloadAuthFailed = 0,       // 401 handling gave up; or 404 from a vendor update host
    kDownloadProxyAuthFailed = 1,  // 407 handling gave up
    kDownloadTimedOut = 2,         // no connection in time, a stall, past the transfer's bound
    kDownloadConnectFailed = 3,    // the server could not be reached (name, connection, TLS)
    kDownloadServerError = 4,      // bad answer or header block, status >= 400, redirects
    kDownloadMismatch = 5,         // size or keyed checksum differs, or longer than its bound
    kDownloadReadFailed = 6,       // the transfer broke off
    kDownloadWriteFailed = 7,      // the destination could not be made or written
    kDownloadInvalidURL = 8,       // no host, user info, scheme refused, 404 elsewhere
};

// Copy words (CopyError). A copy from a share that does not end within its bound
// has no word of its own: it is a read that failed (1).
enum CopyError : uint32_t {
    kCopySourceFailed = 0,  // missing, not a regular file, a link; or the mode not set
    kCopyReadFailed = 1,    // a read failed, or did not end within the transfer's bound
    kCopyMismatch = 2,      // size or keyed checksum differs, or longer than its bound
    kCopyWriteFailed = 3,
};

inline constexpr size_t kTransferBlock = size_t{1} << 20;
// Unchecked transfers (a catalogue, a redirect file) stop past this many bytes
// unless the caller gives its own bound.
inline constexpr uint64_t kMaxRedirectFileBytes = 1024;

// Called with the byte count of each block read (its answer also covers the block's
// first write), with 0 before each further write, each retry and each redirect, and
// once a second while a transfer stalls; a non-zero answer aborts the transfer.
// Runs on the caller's thread.
using UrlProgress = std::function<uint8_t(uint32_t bytes)>;

struct DownloadLimits {
    std::chrono::seconds connect{60};
    // Below `lowSpeedBytes` per second for `lowSpeedTime`: timed out (word 2).
    long lowSpeedBytes = 1;
    std::chrono::seconds lowSpeedTime{60};
    // A server that keeps just above the low-speed limit could hold an update (and
    // its lock) for days: every HTTP transfer, redirects and retries included, ends
    // timed out (word 2) past `transferBase` plus its bytes at `floorBytesPerSecond`
    // (the listed size, or the bound of an unchecked transfer).
    std::chrono::seconds transferBase{60};
    uint64_t floorBytesPerSecond = 16 * 1024;
    // Whatever the sizes a catalogue lists, no update run lasts longer: each of its
    // transfers ends, timed out, when the run's time is up. Six hours take a large
    // update (1 GiB) over a slow line (512 kbit/s) with room to spare.
    std::chrono::seconds runLimit{6 * 3600};

    std::chrono::milliseconds transferBound(uint64_t bytes) const;
};

struct DownloadSettings {
    DownloadLimits limits;
    // Host-name suffixes of the vendor's update service ("zelmor.com" matches that
    // host and every host below it): a 404 from them is word 0, elsewhere word 8.
    std::vector<std::string> vendorHosts;
    // " v=" of the User-Agent; empty leaves it out.
    std::string version;

    // The setting files in the Config location over the defaults:
    // kDownloadSettingsFile (key "vendor-update-hosts", suffixes separated by
    // commas) and kTransferLimitsFile (keys "transfer-base-seconds",
    // "floor-bytes-per-second" and "run-limit-seconds", positive whole numbers: a
    // slow line may need a lower floor and a longer run).
    static DownloadSettings installed();
};

inline constexpr const char* kDownloadSettingsFile = "update-hosts.conf";
inline constexpr const char* kTransferLimitsFile = "update-transfers.conf";
inline constexpr const char* kDefaultVendorUpdateHosts = "zelmor.com";

// What one lk_url_get was asked to do.
struct UrlGetRequest {
    std::string source;  // http(s) URL, or a local path when !http
    std::string user;
    std::string password;
    // The proxy dictionary (AutoUpdateUtility::proxyDictionary); null: no proxy at
    // all, not even the environment's (proxy type "none", shares, local copies).
    const foundation::Dictionary* proxy = nullptr;
    std::string destination;  // local path
    bool remote = true;       // false: a local copy that keeps the source's times
    bool http = true;
    uint32_t checksum = 0;  // expected keyed checksum; checked when it or size is non-zero
    uint32_t size = 0;      // expected size
    // A catalogue entry's file: checked against `checksum` and `size` whatever they
    // are (a listed size of 0 is an empty file).
    bool listed = false;
    uint64_t maxBytes = 0;  // bound of an unchecked transfer; 0 = none
    // The bytes the transfer's time bound is reckoned from when fewer than its size
    // bound (a catalogue: the largest a genuine one needs); 0: the size bound.
    uint64_t timedBytes = 0;
    // The end of the run the transfer belongs to: its bound never passes it.
    std::optional<std::chrono::steady_clock::time_point> runEnds;
};

struct UrlGetResult {
    uint8_t abort = 0;  // the progress callback answered abort
    uint32_t downloadError = 0;
    uint32_t copyError = 0;
};

class Downloader {
  public:
    explicit Downloader(DownloadSettings settings);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // 0 ok, 1 failure with the words in `result`. The destination is removed after
    // every failure but a mismatch (that file is left for the run to overwrite).
    int get(const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result);

    // The User-Agent of a first request for `user`.
    std::string userAgent(const std::string& user) const;

    // The destination side of one transfer (file, keyed checksum, bound, block).
    class Transfer;
    // Files this downloader wrote and found to match their size and keyed checksum.
    class CheckedFiles;

  private:
    struct Auth {
        std::string origin;         // scheme://host:port it was asked for
        unsigned long methods = 0;  // CURLAUTH_* the challenge offered
    };

    int getHttp(const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result);
    int copyLocal(const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result);
    int copyFromShare(const UrlGetRequest& request, const UrlProgress& progress,
                      UrlGetResult& result);
    // When the transfer of `request` must have ended: its bound, capped by the run's.
    std::chrono::steady_clock::time_point deadline(const UrlGetRequest& request,
                                                   uint64_t boundBytes) const;
    bool isVendorHost(const std::string& host) const;
    // Gives the checked file open as `source` the name `destination`; false when
    // that cannot be done (the copy is made instead).
    bool linkChecked(int source, const std::string& destination);

    DownloadSettings settings_;
    // The libcurl share handle (CURLSH): connections, resolved names and TLS
    // sessions kept for every transfer; each try has an easy handle of its own.
    void* share_ = nullptr;
    std::unique_ptr<char[]> block_;  // the transfer block, reused by every transfer
    std::unique_ptr<CheckedFiles> checked_;
    std::optional<Auth> serverAuth_;
    std::optional<Auth> proxyAuth_;
};

// The run limit of the installed settings.
std::chrono::seconds installedRunLimit();

// The daemon's downloader (made on first use, with DownloadSettings::installed()).
Downloader& lk_url_downloader();

// The run's call, on the daemon's downloader. 0 ok, 1 failure with the words in
// `result`.
int lk_url_get(const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result);

}  // namespace autoupdate
