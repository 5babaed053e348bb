// The update run: the daemon's production engine. One job checks the primary
// server and, when that fails and a secondary one is enabled, the secondary.
//
// For an HTTP server or a file share it fetches the catalogue of the server's update
// folder, takes every unchanged file from the mirror (the update folder as last
// assembled), keeps fetched files in the restart folder with an index so that an
// interrupted run fetches only the rest, assembles a complete copy of the update
// folder, makes it the mirror and hands it to the installation step (a new mirror
// or restart folder that cannot take the old one's place leaves the old one where
// it was). For the vendor's distribution service it resolves the repository
// through the redirect file and hands over to the vendor updater (UpdaterVendor.h).
//
// What a catalogue lists cannot hold or fill the machine: every transfer of a job
// ends with the job's time (UpdateRunServices::runLimit) at the latest, as timed
// out; files still to fetch must fit in the cache's file system with
// kCacheSpareBytes to spare, else the job ends before fetching them
// (UpdateError/2, and a line in the product's log). An update the installation
// step refuses (UpdateError/1) leaves nothing of itself: the restart folder goes
// and the mirror it replaced comes back.
//
// Every step is reported through the reporter; once a report is answered with
// abort, the run reports nothing more and returns, leaving the restart folder for
// the next run. Temporary folders lie in the update cache (renames never cross file
// systems) and are removed before the job returns; a mounted share is unmounted
// (after an abort the unmount helper has 2 s: the daemon may be stopping).
// Those a killed daemon left are removed at start (lk_update_init) and before each
// job.
// A manual proxy whose host has no route ends the job before any attempt
// (DownloadError/9); a
// server URL that cannot be shown (a bad escape) skips that server (DownloadError/8). Server
// URLs are shown without their user information.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "autoupdate/UpdateEngine.h"
#include "autoupdate/base/Folder.h"
#include "autoupdate/fetch/Download.h"
#include "autoupdate/fetch/Share.h"
#include "autoupdate/install/Install.h"
#include "autoupdate/settings/Preferences.h"
#include "autoupdate/settings/UpdateRunConfig.h"
#include "autoupdate/vendor/UpdaterVendor.h"

namespace autoupdate {

// Free bytes of the file system holding `folder` (statvfs).
std::optional<uint64_t> cacheFreeBytes(const std::string& folder);

// Room an update leaves on the cache's file system beyond the sizes its catalogue
// lists: what the fetched files' folders take, and the rest of the machine (the
// cache shares its file system with /var/lib, often with /).
inline constexpr uint64_t kCacheSpareBytes = uint64_t{64} << 20;

// What the run uses beyond its configuration; tests replace parts. The folders it
// makes and renames, its transfers, the share helpers and the install helper's
// start go through here, so that a test can make any one of them fail. Removals
// (of temporary folders, of the restart folder once installed) do not: they are
// the clean-up, and a temporary folder left by one that failed goes with the next
// job's sweep of stale ones.
struct UpdateRunServices {
    using Install = std::function<int32_t(lk_status_record&, bool more, uint8_t& abort,
                                          std::optional<Fatal>& fatal, const InstallTarget&,
                                          UpdateReporter&, const HelperStart&)>;
    Install install;
    std::function<void(const lk_status_record&, UpdateReporter&, const std::string&)> resume;
    ShareHelpers shares = ShareHelpers::installed();
    std::function<bool(const std::string& host)> reachable;  // hostReachable
    std::function<CommonSettings()> commonSettings = readCommonSettings;
    std::string certificateFolder;  // the path table's UpdateCertificates
    UpdateFolders folders = UpdateFolders::installed();

    // The folder steps (base/Folder.h): 0 ok, 1 failure.
    std::function<int(const std::string& folder)> makeFolder = lk_url_create;
    std::function<int(const std::string& pattern, std::string& folder)> makeTemporary =
        lk_url_temporary;
    std::function<int(const std::string& from, const std::string& to)> renameFolder = lk_url_rename;
    // Every transfer of the run (fetch/Download.h).
    std::function<int(const UrlGetRequest&, const UrlProgress&, UrlGetResult&)> download =
        [](const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result) {
            return lk_url_get(request, progress, result);
        };
    // The install helper's start, handed to `install`.
    HelperStart startHelper = startInstallHelper;
    // How long one job may take for its transfers (DownloadLimits::runLimit).
    std::chrono::seconds runLimit = installedRunLimit();
    // Bytes free on the file system that holds `folder`, beyond root's reserve;
    // nullopt when it cannot be told.
    std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes = cacheFreeBytes;

    // lk_update_trigger and lk_update_updating, the installed helpers and folders.
    static UpdateRunServices installed();
};

class UpdateRun : public UpdateEngine {
  public:
    // Without a configuration, lk_update_init reads the installed one.
    explicit UpdateRun(UpdateRunServices services);
    UpdateRun(UpdateConfiguration configuration, UpdateRunServices services);

    std::optional<Fatal> lk_update_init() override;

    // lk_update_perform.
    std::optional<Fatal> perform(uint32_t mode, const UpdatePreferences& prefs,
                                 UpdateReporter& reporter) override;
    void resume(const lk_status_record& record, UpdateReporter& reporter) override;

  private:
    UpdateConfiguration config_;
    UpdateRunServices services_;
    bool configured_ = false;
};

}  // namespace autoupdate
