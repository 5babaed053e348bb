/*
 * Runs one attempt at one vendor server. wexa_update builds the library's configuration, creates
 * the wrapper, lets it refresh the catalogue and download, then compares the distribution folder
 * with the mirror and, if they differ, swaps it in and calls the installation step. The caller's
 * record and abort flag are shared with the progress callback, so after the download both are
 * looked at again before the result is judged. The return value tells a failure of this server,
 * after which another may be tried, from an end of the run.
 */
#include "autoupdate/vendor/UpdaterVendor.h"

#include <limits>

#include "autoupdate/base/Folder.h"
#include "autoupdate/fetch/AutoUpdateUtility.h"
#include "autoupdate/install/Install.h"
#include "services/ipc/KORGlobalSettingsClient.h"

namespace autoupdate {

namespace {

// As wide as "Error: ", so that details line up under the message.
constexpr size_t kDetailsIndent = 7;

// The shared state of one attempt and the library's progress calls.
struct VendorProgress {
    lk_status_record& record;
    UpdateReporter& reporter;
    uint8_t& abort;
    UpdaterWrapper* wrapper = nullptr;
};

// The sum is formed in 64 bits and capped: 4294967290 + 10 gives 4294967295, not 4.
uint32_t saturatingAdd(uint32_t a, uint64_t b) {
    uint64_t sum = uint64_t{a} + b;
    return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(sum);
}

// Returns 1 to go on and 0 to stop. Events that do not begin with "D" and calls in other states
// are passed over with 1, so once the state is Cancelled further calls report nothing.
int downloadProgressCallback(rux_updater*, void* user, const char* event, uint64_t bytes) {
    auto* p = static_cast<VendorProgress*>(user);
    if (!p || !event || event[0] != 'D') return 1;
    lk_status_record& r = p->record;
    if (r.state != kLKStatusDownloading && r.state != kLKStatusVendorUpdating) return 1;
    // The totals grow in step with the done counters: starting from zero, after three files the
    // record says 3 of 3.
    ++r.done_files;
    ++r.total_files;
    r.done_bytes = saturatingAdd(r.done_bytes, bytes);
    r.total_bytes = saturatingAdd(r.total_bytes, bytes);
    if (p->reporter.report(&r, false) == kLKGoOn) return 1;
    r.state = kLKStatusCancelled;
    p->abort = 1;
    wexa_cancel(p->wrapper);
    return 0;
}

void logError(UpdaterWrapper& wrapper, int result, bool withDetails) {
    AutoUpdateUtility::logWithTimestamp("Error: " + wrapper.stringFromResult(result));
    if (!withDetails) return;
    std::string details = wrapper.getErrorDetails();
    if (!details.empty())
        AutoUpdateUtility::logWithTimestamp(std::string(kDetailsIndent, ' ') + details);
}

}  // namespace

// Without a client, or for a value of another type, the field stays absent.
CommonSettings readCommonSettings() {
    CommonSettings s;
    auto client =
        KORGlobalSettingsClient::createCommonSettingsClient(ZelmorDistantObject::Form::Earlier);
    if (!client) return s;
    foundation::Value tag = client->warehouseTagString();
    if (tag.isString()) s.warehouseTag = tag.asString();
    foundation::Value versions = client->versionDictionary();
    if (versions.isDictionary()) {
        foundation::Value v = versions["ProductVersion"];
        if (v.isString()) s.productVersion = v.asString();
    }
    return s;
}

foundation::Dictionary vendorConfiguration(const VendorAttempt& attempt,
                                           const VendorContext& context,
                                           const CommonSettings& common) {
    std::string product = kDefaultVendorProduct;
    // Only the first product is used; an empty list or an empty first entry leaves the default.
    if (!context.productIds.empty() && !context.productIds.front().empty())
        product = AutoUpdateUtility::sanitizeGuid(context.productIds.front());
    // Same order and length as `keys`: the loop pairs them by index and takes its bound from
    // `keys`. The values that may be absent stand last, since a gap drops everything behind it:
    // without a warehouse tag "localVersion" is left out too, even when the version is known.
    const std::optional<std::string> values[] = {
        context.folders.warehouse,
        context.certificateFolder,
        context.folders.distribution,
        context.folders.mirror,
        attempt.repository,
        std::string(kVendorRepositoryName),
        product,
        common.warehouseTag,
        common.productVersion,
    };
    const char* const keys[] = {"localRepository",
                                "certificateDirectory",
                                "distributionDirectory",
                                "cacheDirectory",
                                "repository",
                                "repositoryName",
                                "productIDs",
                                "alwaysUse",
                                "localVersion"};
    foundation::Dictionary config;
    // The list ends at its first missing value.
    for (size_t i = 0; i < std::size(keys) && values[i]; ++i) {
        if (std::string_view(keys[i]) == "productIDs")
            config[keys[i]] = foundation::Array{*values[i]};
        else
            config[keys[i]] = *values[i];
    }
    if (attempt.proxy) config["proxy"] = *attempt.proxy;
    if (attempt.credentials)
        config["credentials"] = foundation::Dictionary{{"username", attempt.credentials->userName},
                                                       {"password", attempt.credentials->password}};
    return config;
}

void wexa_cancel(UpdaterWrapper* wrapper) {
    UpdaterWrapper::cancel(wrapper);
}

int wexa_update(const VendorAttempt& attempt, lk_status_record& record, uint8_t& abort,
                UpdateReporter& reporter, const VendorContext& context) {
    if (abort || record.state == kLKStatusCancelling) return kWexaAborted;
    // false once a report was answered with abort: nothing more may be reported.
    auto report = [&](bool more) {
        if (reporter.report(&record, more) == kLKGoOn) return true;
        abort = 1;
        return false;
    };
    // True means go on. A failed mode change is reported as UpdateError with 4, but ends the
    // attempt only when that report is answered with abort.
    auto fixPermissions = [&]() {
        if (setPermissions(context.folders.mirror) == 0) return true;
        AutoUpdateUtility::logWithTimestamp("Error: permissions could not be set");
        record.state = kLKStatusUpdateError;
        record.error = 4;
        return report(attempt.more);
    };

    // commonSettings and install must both hold a function, as calling an empty std::function
    // throws; install has no default.
    foundation::Dictionary config = vendorConfiguration(attempt, context, context.commonSettings());
    std::string why;
    std::unique_ptr<UpdaterWrapper> wrapper = UpdaterWrapper::initWithConfiguration(config, why);
    if (!wrapper) {
        AutoUpdateUtility::logWithTimestamp("Error: " + why);
        record.state = kLKStatusDownloadError;
        record.error = 7;
        return report(attempt.more) ? kWexaCatalogueFailed : kWexaAborted;
    }
    VendorProgress progress{record, reporter, abort, wrapper.get()};
    wrapper->progressUser(&progress);
    wrapper->callback(downloadProgressCallback);

    AutoUpdateUtility::logWithTimestamp("Updating catalogue information");
    // The callback counts only in the Downloading and VendorUpdating states, so the state is set
    // before the library's first step.
    record.state = kLKStatusVendorUpdating;
    record.total_bytes = record.done_bytes = record.total_files = record.done_files = 0;
    if (!report(attempt.more)) return kWexaAborted;

    int available = wrapper->updateAvailable();
    AutoUpdateUtility::logWithTimestamp("Catalogue updated");
    if (!report(attempt.more)) return kWexaAborted;
    // Both accepted results go on to the download; whether anything gets installed is decided
    // later by comparing the folders.
    if (available != kUpdaterUpdateAvailable && available != kUpdaterUpToDate) {
        logError(*wrapper, available, true);
        record.state = kLKStatusDownloadError;
        return report(attempt.more) ? kWexaCatalogueFailed : kWexaAborted;
    }

    AutoUpdateUtility::logWithTimestamp("Download started");
    if (!report(attempt.more)) return kWexaAborted;
    int downloaded = wrapper->downloadUpdate();
    // Checked before the result, or a cancellation made by the callback could be overwritten with
    // DownloadError and reported once more.
    if (abort || record.state == kLKStatusCancelling || record.state == kLKStatusCancelled)
        return kWexaAborted;
    if (downloaded != kUpdaterDownloaded) {
        record.state = kLKStatusDownloadError;
        record.error = 8;
        logError(*wrapper, downloaded, false);
        return report(attempt.more) ? kWexaDownloadFailed : kWexaAborted;
    }

    AutoUpdateUtility::logWithTimestamp("Download completed");
    record.state = kLKStatusInstalling;
    record.error = 0;
    if (!report(attempt.more) || !fixPermissions()) return kWexaAborted;

    SoftwareUpdater updater;
    updater.setCacheDirectory(context.folders.mirror);
    updater.setDownloadDirectory(context.folders.distribution);
    if (!updater.requiresUpdate()) {
        AutoUpdateUtility::logWithTimestamp("Software is up-to-date");
        record.state = kLKStatusUpToDate;
        return report(false) ? kWexaUpToDate : kWexaAborted;
    }

    AutoUpdateUtility::logWithTimestamp("Update started");
    // The old mirror goes first, because rename(2) refuses to replace a folder that is not empty.
    lk_url_remove(context.folders.mirror);
    lk_url_rename(context.folders.distribution, context.folders.mirror);
    // Needed a second time: the folder now in the mirror's place is the new distribution, whose
    // entries the first call did not touch.
    if (!fixPermissions()) return kWexaAborted;

    switch (context.install(record, attempt.more, abort)) {
        case kLKInstallDone:
            AutoUpdateUtility::logWithTimestamp("Update completed");
            return report(false) ? kWexaInstalled : kWexaAborted;
        // A failed installation gives the same result as a failed download, so another server may
        // be tried.
        case kLKInstallFailed:
            return report(attempt.more) ? kWexaDownloadFailed : kWexaAborted;
        default:
            return kWexaAborted;
    }
}

}  // namespace autoupdate
