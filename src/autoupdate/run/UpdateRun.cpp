#include "autoupdate/run/UpdateRun.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "autoupdate/base/Folder.h"
#include "autoupdate/catalogue/Catalogue.h"
#include "autoupdate/fetch/AutoUpdateUtility.h"
#include "autoupdate/fetch/Download.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/settings/Preferences.h"
#include "autoupdate/settings/UpdateRunUrl.h"

namespace autoupdate {

namespace {

// Error words the run sets itself.
constexpr uint32_t kCheckFolders = 2;           // CheckError: folders, salvage, restart folder
constexpr uint32_t kUpdateRefused = 1;          // UpdateError: verification refused it
constexpr uint32_t kUpdateAssembly = 2;         // UpdateError: the new update folder
constexpr uint32_t kDownloadNoCredentials = 6;  // shown as a server error
constexpr uint32_t kDownloadNoProxy = 9;

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isShareKind(uint32_t kind) {
    return kind == kLKPrimaryFileShare || kind == kLKSecondaryFileShare;
}
bool isVendorKind(uint32_t kind) {
    return kind == kLKPrimaryVendor || kind == kLKSecondaryVendor;
}

// Temporary folders of one attempt, removed when it ends.
class TemporaryFolders {
  public:
    TemporaryFolders(std::string pattern, const UpdateRunServices& services)
        : pattern_(std::move(pattern)), services_(services) {}
    ~TemporaryFolders() {
        for (const auto& f : made_) lk_url_remove(f);
    }
    std::optional<std::string> make() {
        std::string folder;
        if (services_.makeTemporary(pattern_, folder) != 0) return std::nullopt;
        made_.push_back(folder);
        return folder;
    }

  private:
    std::string pattern_;
    const UpdateRunServices& services_;
    std::vector<std::string> made_;
};

// How long the unmount helper may take once the job was aborted: the daemon may be
// stopping, and a helper that hangs on a share gone dead must not hold it.
constexpr std::chrono::milliseconds kUnmountAfterAbort{2000};

// A mounted share, unmounted when the attempt ends unless that happened before.
struct Mount {
    bool mounted = false;
    uint16_t id = 0;
    std::string point;
    const ShareHelpers* helpers = nullptr;
    const uint8_t* aborted = nullptr;  // the job's abort flag
    void unmount() {
        if (!mounted) return;
        ShareHelpers h = *helpers;
        if (aborted && *aborted) h.limit = std::min(h.limit, kUnmountAfterAbort);
        if (lk_url_unmount(id, point, h)) mounted = false;
    }
    ~Mount() { unmount(); }
};

// A copy between local folders that keeps the source's times.
UrlGetRequest localCopy() {
    UrlGetRequest r;
    r.remote = false;
    r.http = false;
    return r;
}

// One pass of transfers over a set of entries: each entry's path below `from` to
// the same path below `to`.
struct Transfers {
    std::string from;  // folder URL (server) or path (local, share)
    std::string to;    // local folder
    // What every transfer of the pass shares (credentials, proxy, kind).
    UrlGetRequest shared = localCopy();
    EntrySet* deferred = nullptr;  // entries that could not be taken; none: a failure
    std::string index;             // restart index to append to; empty: none
    bool failed = false;
    UrlGetResult result;  // the words of the failed transfer
};

// The reporter of one job: once the job met a fault the daemon ends on, nothing
// more is reported, and every report is answered with abort.
class JobReporter : public UpdateReporter {
  public:
    JobReporter(UpdateReporter& to, const std::optional<Fatal>& fatal) : to_(to), fatal_(fatal) {}
    uint8_t report(const lk_status_record* record, bool more) override {
        return fatal_ ? uint8_t{kLKAbort} : to_.report(record, more);
    }

  private:
    UpdateReporter& to_;
    const std::optional<Fatal>& fatal_;
};

// One job of the engine on the worker thread.
class Job {
  public:
    Job(const UpdateConfiguration& config, const UpdateRunServices& services,
        UpdateReporter& reporter)
        : config_(config),
          services_(services),
          folders_(services.folders),
          reporter_(reporter, fatal_) {}

    void perform(uint32_t trigger, const UpdatePreferences& prefs);
    // The fault the job ended on, if any.
    const std::optional<Fatal>& fatal() const { return fatal_; }

  private:
    struct Server {
        const ServerSettings* settings;
        uint32_t httpKind, shareKind, vendorKind;
        bool more;
    };
    enum class Considered { Ran, Skipped, BadUrl, NoProxy };

    Considered attempt(const Server& server, bool& failed);
    // lk_update_sync: 0 finished (installed or up to date), 1 failed or aborted.
    int sync(const std::string& url, const std::string& user, const std::string& password,
             const std::optional<foundation::Dictionary>& proxyDict, bool more);
    // The steps of a sync from an HTTP server or a share, in this order. Each either
    // goes on (nullopt) or ends the sync with its answer.
    struct Sync;
    using Step = std::optional<int>;
    Step mount(Sync& s, const std::string& url);
    Step catalogue(Sync& s);
    Step salvage(Sync& s);
    Step restartFolder(Sync& s);
    Step fetch(Sync& s);
    Step swap(Sync& s);
    int install(Sync& s);
    void forgetRefused(Sync& s);
    // A transfer from the server failed: a copy error from a share, else a download
    // error (nothing when it was aborted).
    int transferFailed(const Sync& s, const UrlGetResult& result);
    int upToDate() {
        record_.state = kLKStatusUpToDate;
        report(false);
        return 0;
    }
    int vendor(const std::string& url, const std::string& user, const std::string& password,
               const std::optional<foundation::Dictionary>& proxyDict, bool more);

    // Reports; false (and `abort_` set) when answered with abort.
    bool report(bool more) {
        if (reporter_.report(&record_, more) == kLKGoOn) return true;
        abort_ = 1;
        return false;
    }
    // lk_update_progress.
    bool progress(uint32_t bytes) {
        if (record_.state == kLKStatusDownloading || record_.state == kLKStatusCopying ||
            record_.state == kLKStatusVendorUpdating)
            record_.done_bytes += bytes;
        return report(false);
    }
    // Fails the attempt with `state`/`error`, reported with `more`: always 1.
    int fail(int32_t state, uint32_t error, bool more) {
        record_.state = state;
        record_.error = error;
        report(more);
        return 1;
    }
    void copying(const CatalogueEntry& entry, Transfers& c);
    bool pass(const EntrySet& entries, Transfers& c) {
        for (const auto& e : entries) copying(e, c);
        return !c.failed;
    }
    // One transfer, ending with the run at the latest; an abort answer is kept in
    // `abort_`.
    int transfer(UrlGetRequest request, UrlGetResult& result) {
        request.runEnds = runEnds_;
        int r = services_.download(
            request, [this](uint32_t bytes) -> uint8_t { return progress(bytes) ? 0 : 1; }, result);
        if (result.abort) abort_ = 1;
        return r;
    }
    bool makeFolders(const std::string& target, const std::vector<std::string>& folders) {
        for (const auto& f : folders)
            if (services_.makeFolder(appendPath(target, f, false)) != 0) return false;
        return true;
    }
    // Puts `fresh` in the place of `current`, which moves to `aside` first; when
    // `fresh` cannot take the place, `current` goes back, so that a failed swap
    // loses nothing. 0 ok, 1 failure.
    int replaceFolder(const std::string& fresh, const std::string& current,
                      const std::string& aside) {
        bool movedAside = services_.renameFolder(current, aside) == 0;
        if (services_.renameFolder(fresh, current) == 0) return 0;
        if (movedAside) services_.renameFolder(aside, current);
        return 1;
    }

    const UpdateConfiguration& config_;
    const UpdateRunServices& services_;
    const UpdateFolders& folders_;
    std::optional<Fatal> fatal_;
    JobReporter reporter_;
    lk_status_record record_{};
    uint8_t abort_ = 0;
    std::chrono::steady_clock::time_point runEnds_;
};

void Job::perform(uint32_t trigger, const UpdatePreferences& prefs) {
    abort_ = 0;
    runEnds_ = std::chrono::steady_clock::now() + services_.runLimit;
    record_ = lk_status_record{};
    services_.makeFolder(folders_.cache);
    // This worker is the only maker of temporary folders, and its last job is over:
    // any there are stale.
    lk_url_remove_stale(folders_.temporary);
    record_.state = kLKStatusUpToDate;
    record_.trigger = trigger;

    Server servers[] = {
        {&prefs.primary, kLKPrimaryHttp, kLKPrimaryFileShare, kLKPrimaryVendor,
         prefs.secondaryEnabled},
        {&prefs.secondary, kLKSecondaryHttp, kLKSecondaryFileShare, kLKSecondaryVendor, false},
    };
    Considered last = Considered::Skipped;
    for (const auto& server : servers) {
        if (&server != &servers[0]) {
            record_.state = kLKStatusUpToDate;
            if (!prefs.secondaryEnabled) break;
        }
        bool failed = true;
        last = attempt(server, failed);
        if (abort_ || (last == Considered::Ran && !failed)) return;
        // The unreachable proxy was the run's final report: nothing more is tried.
        if (last == Considered::NoProxy) return;
    }
    if (last == Considered::BadUrl) {
        record_.state = kLKStatusDownloadError;
        record_.error = kDownloadInvalidURL;
        report(false);
    }
}

Job::Considered Job::attempt(const Server& server, bool& failed) {
    const ServerSettings& s = *server.settings;
    std::string url = s.url, user = s.userName, password = s.password;
    int shown = 1;
    if (s.type == ServerType::Vendor) {
        record_.server_kind = server.vendorKind;
        memset(record_.server_url, 0, sizeof record_.server_url);
        url = config_.vendorUrl;
    } else {
        record_.server_kind = s.type == ServerType::FileShare ? server.shareKind : server.httpKind;
        shown = decodeAndSetUrl(s.url, record_.server_url);
    }
    std::optional<foundation::Dictionary> proxyDict;
    if (s.type != ServerType::FileShare && s.proxy.type != ProxyType::None) {
        bool manual = s.proxy.type == ProxyType::Manual;
        std::string host = proxyHost(s.proxy.host);
        if (manual && !services_.reachable(host)) {
            record_.state = kLKStatusDownloadError;
            record_.error = kDownloadNoProxy;
            report(false);
            return Considered::NoProxy;
        }
        proxyDict = AutoUpdateUtility::proxyDictionary(s.proxy.type, host, s.proxy.port,
                                                       manual ? &s.proxy.userName : nullptr,
                                                       manual ? &s.proxy.password : nullptr);
    }
    if (shown < 0) {
        record_.state = kLKStatusDownloadError;
        record_.error = kDownloadInvalidURL;
        return Considered::BadUrl;
    }
    failed = sync(url, user, password, proxyDict, server.more) != 0;
    return Considered::Ran;
}

void Job::copying(const CatalogueEntry& entry, Transfers& c) {
    if (c.failed) return;
    if (record_.state == kLKStatusDownloading || record_.state == kLKStatusCopying ||
        record_.state == kLKStatusVendorUpdating) {
        memset(record_.item_path, 0, sizeof record_.item_path);
        memcpy(record_.item_path, entry.path.data(),
               std::min(entry.path.size(), sizeof record_.item_path - 1));
        ++record_.done_files;
    }
    if (!progress(0)) {
        c.failed = true;
        return;
    }
    UrlGetRequest request = c.shared;
    request.source = appendPath(c.from, entry.path, request.http);
    request.destination = appendPath(c.to, entry.path, false);
    request.checksum = entry.checksum;
    request.size = entry.size;
    request.listed = true;
    c.result = UrlGetResult{};
    if (transfer(request, c.result) == 0) {
        if (!c.index.empty() && lk_cidsync_write(c.index, entry, fatal_) != 0) {
            c.failed = true;
            c.result.downloadError = kDownloadWriteFailed;
            c.result.copyError = 0;
        }
        return;
    }
    if (abort_ || !c.deferred)
        c.failed = true;
    else
        c.deferred->insert(entry);
}

// What the steps of one sync from an HTTP server or a share hand on.
struct Job::Sync {
    Sync(const UpdateRunServices& services, bool more)
        : temporary(services.folders.temporary, services), more(more) {
        mounted.helpers = &services.shares;
    }
    Mount mounted;  // unmounted after the temporary folders are gone
    TemporaryFolders temporary;
    bool more;
    bool share = false;
    std::string serverFolder;             // the update folder on the server (URL or mounted path)
    UrlGetRequest fromServer;             // what every transfer from the server shares
    std::string update;                   // the new update folder, assembled in a temporary one
    std::vector<std::string> folderList;  // the catalogue's folders
    EntrySet fresh;                       // the catalogue's files
    std::string mirrorCatalogue;
    std::string oldMirror;      // where the mirror went when the new one took its place
    bool mirrorOk = false;      // the mirror's catalogue verified
    bool changed = false;       // the catalogue differs from the mirror's
    bool restartThere = false;  // a restart folder was left
    EntrySet toFetch;           // what the mirror could not give
    EntrySet rest;              // what the restart folder could not give either
};

int Job::sync(const std::string& url, const std::string& user, const std::string& password,
              const std::optional<foundation::Dictionary>& proxyDict, bool more) {
    record_.state = kLKStatusChecking;
    if (!report(false)) return 1;
    if (isVendorKind(record_.server_kind)) return vendor(url, user, password, proxyDict, more);

    Sync s(services_, more);
    s.mounted.aborted = &abort_;
    s.share = isShareKind(record_.server_kind);
    s.fromServer.user = user;
    s.fromServer.password = password;
    // Shares are local copies: no proxy of any kind.
    s.fromServer.proxy = !s.share && proxyDict ? &*proxyDict : nullptr;
    s.fromServer.http = !s.share;
    if (Step end = mount(s, url)) return *end;
    if (Step end = catalogue(s)) return *end;
    if (Step end = salvage(s)) return *end;
    if (Step end = restartFolder(s)) return *end;
    if (Step end = fetch(s)) return *end;
    if (Step end = swap(s)) return *end;
    return install(s);
}

int Job::transferFailed(const Sync& s, const UrlGetResult& result) {
    if (abort_) return 1;
    return s.share ? fail(kLKStatusCopyError, result.copyError, s.more)
                   : fail(kLKStatusDownloadError, result.downloadError, s.more);
}

// A share is mounted; the server's update folder is then a local path.
Job::Step Job::mount(Sync& s, const std::string& url) {
    std::string server = url;
    if (s.share) {
        uint32_t mountError = 0;
        std::string folder;
        Mount& m = s.mounted;
        if (lk_url_mount(url, s.fromServer.user, s.fromServer.password, folder, m.point, m.id,
                         mountError, services_.shares) != 0)
            return fail(kLKStatusMountError, mountError, s.more);
        m.mounted = true;
        server = folder;
    }
    s.serverFolder = appendPath(server, config_.path, s.fromServer.http);
    return std::nullopt;
}

// The server's catalogue is fetched into the new update folder and read; its
// folders are made there. Up to date when it is the mirror's and no restart folder
// was left.
Job::Step Job::catalogue(Sync& s) {
    auto t = s.temporary.make();
    if (!t) return fail(kLKStatusCheckError, kCheckFolders, s.more);
    s.update = *t;
    std::string local = appendPath(s.update, config_.catalogFile, false);
    UrlGetRequest request = s.fromServer;
    request.source = appendPath(s.serverFolder, config_.catalogFile, s.fromServer.http);
    request.destination = local;
    request.maxBytes = kMaxCatalogueBytes;
    request.timedBytes = kLargestGenuineCatalogueBytes;
    UrlGetResult result;
    if (transfer(request, result) != 0) return transferFailed(s, result);

    uint32_t sum = 0, oldSum = 0;
    uint64_t size = 0, oldSize = 0;
    int error = 0, oldError = 0;
    if (lk_cidsync_verify(local, true, sum, size, error) != 0)
        return fail(kLKStatusCheckError, static_cast<uint32_t>(error), s.more);
    s.mirrorCatalogue = appendPath(folders_.mirror, config_.catalogFile, false);
    s.mirrorOk = lk_cidsync_verify(s.mirrorCatalogue, true, oldSum, oldSize, oldError) == 0;
    s.changed = !s.mirrorOk || oldSum != sum || oldSize != size;

    if (lk_cidsync_catalog(local, config_.productIds, s.fresh, &s.folderList, error) != 0)
        return fail(kLKStatusCheckError, static_cast<uint32_t>(error), s.more);
    std::sort(s.folderList.begin(), s.folderList.end(),
              [](const std::string& a, const std::string& b) {
                  return strcasecmp(a.c_str(), b.c_str()) < 0;
              });
    if (!makeFolders(s.update, s.folderList))
        return fail(kLKStatusCheckError, kCheckFolders, s.more);
    s.restartThere = exists(folders_.restart);
    if (!s.changed && !s.restartThere) return upToDate();
    return std::nullopt;
}

// What the mirror already holds goes into the new update folder; the rest is to
// fetch.
Job::Step Job::salvage(Sync& s) {
    EntrySet old, same;
    Transfers c;
    c.from = folders_.mirror;
    c.to = s.update;
    c.deferred = &s.toFetch;
    int oldError = 0;
    bool oldRead = s.mirrorOk && lk_cidsync_catalog(s.mirrorCatalogue, config_.productIds, old,
                                                    nullptr, oldError) == 0;
    bool ok;
    if (oldRead) {
        EntrySet differing;
        bool identical = lk_cidsync_compare(s.fresh, old, same, differing);
        if (identical && !s.restartThere) return upToDate();
        s.toFetch = differing;
        ok = pass(same, c);
    } else {
        ok = pass(s.fresh, c);
    }
    if (!ok) return abort_ ? 1 : fail(kLKStatusCheckError, kCheckFolders, s.more);
    return std::nullopt;
}

// The restart folder is rebuilt to hold exactly what of the files to fetch it had;
// the others are still to fetch.
Job::Step Job::restartFolder(Sync& s) {
    if (s.toFetch.empty()) return std::nullopt;
    EntrySet restarted, fetched;
    bool indexRead = lk_cidsync_restart(folders_.restartIndex, restarted) == 0;
    auto n2 = s.temporary.make();
    if (!n2 || !makeFolders(*n2, s.folderList))
        return fail(kLKStatusCheckError, kCheckFolders, s.more);
    Transfers c;
    c.from = folders_.restart;
    c.to = *n2;
    c.index = appendPath(*n2, kRestartIndexName, false);
    bool ok;
    if (indexRead) {
        lk_cidsync_compare(s.toFetch, restarted, fetched, s.rest);
        ok = pass(fetched, c);
    } else {
        c.deferred = &s.rest;
        ok = pass(s.toFetch, c);
    }
    if (!ok) return abort_ ? 1 : fail(kLKStatusCheckError, kCheckFolders, s.more);
    auto o = s.temporary.make();
    if (!o) return fail(kLKStatusCheckError, kCheckFolders, s.more);
    if (replaceFolder(*n2, folders_.restart, appendPath(*o, "old", false)) != 0)
        return fail(kLKStatusCheckError, kCheckFolders, s.more);
    return std::nullopt;
}

// The files still missing come from the server into the restart folder, each
// recorded in its index as it arrives.
Job::Step Job::fetch(Sync& s) {
    if (s.rest.empty()) return std::nullopt;
    uint64_t total = 0;
    for (const auto& e : s.rest) total += e.size;
    // What is listed must fit in the cache with room to spare: a catalogue listing
    // more is refused before a byte of it is fetched, not when the disk is full.
    auto room = services_.freeBytes(folders_.cache);
    if (room && *room < total + kCacheSpareBytes) {
        lk_log_file("Error: Not enough free disk space for the update");
        return fail(kLKStatusUpdateError, kUpdateAssembly, s.more);
    }
    record_.total_bytes = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    record_.total_files = static_cast<uint32_t>(s.rest.size());
    record_.done_bytes = record_.done_files = 0;
    record_.state = s.share ? kLKStatusCopying : kLKStatusDownloading;
    Transfers f;
    f.from = s.serverFolder;
    f.to = folders_.restart;
    f.shared = s.fromServer;
    f.index = folders_.restartIndex;
    if (!pass(s.rest, f)) return transferFailed(s, f.result);
    return std::nullopt;
}

// With everything fetched the server is let go; the fetched files complete the
// new update folder, which becomes the mirror.
Job::Step Job::swap(Sync& s) {
    s.mounted.unmount();
    record_.state = kLKStatusInstalling;
    record_.error = 0;
    if (!report(false)) return 1;
    if (!s.toFetch.empty()) {
        Transfers c;
        c.from = folders_.restart;
        c.to = s.update;
        if (!pass(s.toFetch, c))
            return abort_ ? 1 : fail(kLKStatusUpdateError, kUpdateAssembly, s.more);
    }
    auto o2 = s.temporary.make();
    if (!o2) return fail(kLKStatusUpdateError, kUpdateAssembly, s.more);
    s.oldMirror = appendPath(*o2, "old", false);
    if (replaceFolder(s.update, folders_.mirror, s.oldMirror) != 0)
        return fail(kLKStatusUpdateError, kUpdateAssembly, s.more);
    return std::nullopt;
}

// An update that failed verification is not kept: its fetched files go, and the
// mirror it replaced comes back (the next run salvages from that one again).
void Job::forgetRefused(Sync& s) {
    lk_url_remove(folders_.restart);
    lk_url_remove(folders_.mirror);
    if (exists(s.oldMirror)) services_.renameFolder(s.oldMirror, folders_.mirror);
}

// The mirror is installed; the restart folder goes once it is.
int Job::install(Sync& s) {
    InstallTarget target{folders_.mirror, config_.package, config_.catalogFile};
    switch (services_.install(record_, s.more, abort_, fatal_, target, reporter_,
                              services_.startHelper)) {
        case kLKInstallDone:
            lk_url_remove(folders_.restart);
            report(false);
            return 0;
        case kLKInstallFailed:
            if (record_.error == kUpdateRefused) forgetRefused(s);
            report(s.more);
            return 1;
        default:
            return 1;
    }
}

int Job::vendor(const std::string& url, const std::string& user, const std::string& password,
                const std::optional<foundation::Dictionary>& proxyDict, bool more) {
    if (user.empty() || password.empty())
        return fail(kLKStatusDownloadError, kDownloadNoCredentials, more);
    std::optional<std::string> redirect;
    {
        TemporaryFolders temporary(folders_.temporary, services_);
        auto t = temporary.make();
        if (!t) {
            record_.state = kLKStatusCheckError;
            record_.error = kCheckFolders;
            if (!report(more)) return 1;
        } else {
            std::string remote =
                appendPath(appendPath(url, config_.path, true), config_.redirectFile, true);
            std::string local = appendPath(*t, config_.redirectFile, false);
            UrlGetRequest request;
            request.source = remote;
            request.proxy = proxyDict ? &*proxyDict : nullptr;
            request.destination = local;
            request.maxBytes = kMaxRedirectFileBytes;
            UrlGetResult result;
            int r = transfer(request, result);
            if (result.abort) return 1;
            if (r != 0 && result.downloadError == kDownloadTimedOut) {
                record_.state = kLKStatusDownloadError;
                record_.error = kDownloadTimedOut;
            } else if (r == 0) {
                std::string text;
                if (FILE* f = fopen(local.c_str(), "rb")) {
                    char buf[kMaxRedirectFileBytes];
                    text.assign(buf, fread(buf, 1, sizeof buf, f));
                    fclose(f);
                }
                // The repository is spoken to like every other server: http or https.
                auto escaped = urlWithPercentEscapes(text);
                auto parts = escaped ? parseUrl(*escaped) : std::nullopt;
                if (!text.empty() &&
                    (!parts || (parts->scheme != "http" && parts->scheme != "https")))
                    return fail(kLKStatusDownloadError, kDownloadInvalidURL, more);
                if (parts) redirect = *escaped;
            }
        }
    }
    if (!report(more)) return 1;
    if (record_.state == kLKStatusDownloadError && record_.error == kDownloadTimedOut) return 1;

    VendorAttempt a;
    a.repository = redirect ? *redirect : url;
    a.proxy = proxyDict;
    a.credentials = VendorCredentials{user, password};
    a.more = more;
    VendorContext ctx;
    ctx.productIds = config_.productIds;
    ctx.certificateFolder = services_.certificateFolder;
    ctx.folders.mirror = folders_.mirror;
    ctx.commonSettings = services_.commonSettings;
    ctx.install = [this](lk_status_record& r, bool m, uint8_t& abort) {
        InstallTarget target{folders_.mirror, config_.package, config_.catalogFile};
        return services_.install(r, m, abort, fatal_, target, reporter_, services_.startHelper);
    };
    int result = wexa_update(a, record_, abort_, reporter_, ctx);
    if (result == kWexaInstalled || result == kWexaUpToDate) return 0;
    if (result == kWexaAborted) abort_ = 1;
    return 1;
}

}  // namespace

std::optional<uint64_t> cacheFreeBytes(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // Only what users may take: the blocks kept for root stay for the machine.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

UpdateRun::UpdateRun(UpdateRunServices services) : services_(std::move(services)) {}

UpdateRun::UpdateRun(UpdateConfiguration configuration, UpdateRunServices services)
    : config_(std::move(configuration)), services_(std::move(services)), configured_(true) {}

std::optional<Fatal> UpdateRun::lk_update_init() {
    if (!configured_) {
        auto installed = ::autoupdate::lk_update_init();
        if (!installed) return Fatal{kExitConfiguration, installed.error()};
        config_ = std::move(installed).value();
    }
    configured_ = true;
    // A daemon that was killed left its runs' temporary folders, a whole mirror in
    // some: the disk is given back before anything else runs.
    lk_url_remove_stale(services_.folders.temporary);
    return std::nullopt;
}

std::optional<Fatal> UpdateRun::perform(uint32_t mode, const UpdatePreferences& prefs,
                                        UpdateReporter& reporter) {
    Job job(config_, services_, reporter);
    job.perform(mode, prefs);
    return job.fatal();
}

void UpdateRun::resume(const lk_status_record& record, UpdateReporter& reporter) {
    services_.resume(record, reporter, services_.folders.restart);
}

}  // namespace autoupdate
