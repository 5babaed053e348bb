// The vendor distribution path of an update run: the updater library
// (UpdaterWrapper.h) fills the warehouse's distribution folder; when that differs
// from the mirror (SoftwareUpdater), it becomes the mirror and is installed.
//
// Reports of one attempt: VendorUpdating (counters cleared), VendorUpdating after
// the catalogue step, then DownloadError (catalogue failure, the error word as it
// stood), or VendorUpdating before the download and one per finished file (file
// and byte counters grow; `more` 0), then DownloadError/8 (download failure) or
// Installing, possibly UpdateError/4 (permissions, not fatal), then UpToDate
// (`more` 0) or the installation's states. An updater library that is missing or
// unsafe to load is a failure of this server: DownloadError/7. Once a report is answered
// with abort, `abort` is set and nothing more is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/UpdateEngine.h"
#include "autoupdate/vendor/SoftwareUpdater.h"
#include "autoupdate/vendor/UpdaterWrapper.h"
#include "foundation/core/Value.h"

namespace autoupdate {

enum VendorResult : int {
    kWexaInstalled = 0,
    kWexaAborted = 1,
    kWexaCatalogueFailed = 11,  // this server failed; another may be tried
    kWexaDownloadFailed = 12,   // this server failed (also: installation failed)
    kWexaUpToDate = 17,
};

inline constexpr const char* kVendorRepositoryName = "wexa.live";
// Used when the product information names no product.
inline constexpr const char* kDefaultVendorProduct = "5A8E1C73-2F4B-4D9A-9C61-0B7E3F2A8D14";

// What the common settings tell the updater; absent when the server has none.
struct CommonSettings {
    std::optional<std::string> warehouseTag;
    std::optional<std::string> productVersion;  // "ProductVersion" of the version dictionary
};
// From the settings server's common domain (blocks the calling thread).
CommonSettings readCommonSettings();

struct VendorCredentials {
    std::string userName;
    std::string password;
};

struct VendorAttempt {
    std::string repository;  // the repository URL's text
    std::optional<foundation::Dictionary> proxy;
    std::optional<VendorCredentials> credentials;
    bool more = false;  // another server will be tried after a failure
};

// What the attempt needs from the run.
struct VendorContext {
    std::vector<std::string> productIds;  // the product information's "GUIDs"
    std::string certificateFolder;
    VendorFolders folders = VendorFolders::installed();
    std::function<CommonSettings()> commonSettings = readCommonSettings;
    // The installation step on the mirror: kLKInstall* of Install.h.
    std::function<int32_t(lk_status_record&, bool more, uint8_t& abort)> install;
};

// The dictionary the updater library is configured with.
foundation::Dictionary vendorConfiguration(const VendorAttempt& attempt,
                                           const VendorContext& context,
                                           const CommonSettings& common);

int wexa_update(const VendorAttempt& attempt, lk_status_record& record, uint8_t& abort,
                UpdateReporter& reporter, const VendorContext& context);

// Ends the library's running step; nothing for none.
void wexa_cancel(UpdaterWrapper* wrapper);

}  // namespace autoupdate
