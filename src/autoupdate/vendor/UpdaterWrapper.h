// The vendor's package-distribution updater, a library loaded at run time from
// <Libraries>/libruxupdater.so (its C table: RuxUpdaterInterface.h). It talks to the
// distribution service, keeps a local warehouse and fills a distribution folder with
// the product's update; the daemon only configures it, runs its two steps and reads
// its results.
//
// The library runs as root inside the daemon, so it is loaded only when it is a
// regular file owned by root (or by the daemon's own user) that neither group nor
// others may write; the file checked is the file loaded (by its descriptor).
#pragma once

#include <memory>
#include <string>

#include "autoupdate/RuxUpdaterInterface.h"
#include "foundation/core/Value.h"

namespace autoupdate {

inline constexpr const char* kUpdaterLibraryName = "libruxupdater.so";
inline constexpr int kUpdaterUpdateAvailable = 16;
inline constexpr int kUpdaterUpToDate = 17;
inline constexpr int kUpdaterDownloaded = 0;

class UpdaterWrapper {
  public:
    using Progress = rux_progress_fn;

    // The library at the path table's place; nullptr (and `why` set) when it is
    // missing, unsafe to load, not a library of this interface, or refuses the
    // configuration.
    static std::unique_ptr<UpdaterWrapper> initWithConfiguration(
        const foundation::Dictionary& configuration, std::string& why);
    ~UpdaterWrapper();
    UpdaterWrapper(const UpdaterWrapper&) = delete;
    UpdaterWrapper& operator=(const UpdaterWrapper&) = delete;

    void progressUser(void* user) { user_ = user; }
    void callback(Progress progress);
    int updateAvailable();
    int downloadUpdate();
    std::string stringFromResult(int result);
    std::string getErrorDetails();
    // From any thread, while a step runs.
    static void cancel(UpdaterWrapper* wrapper);

    struct Library;

  private:
    UpdaterWrapper(std::shared_ptr<Library> library, rux_updater* handle)
        : library_(std::move(library)), handle_(handle) {}

    std::shared_ptr<Library> library_;
    rux_updater* handle_;
    void* user_ = nullptr;
};

// The library file's path (under the root prefix).
std::string updaterLibraryPath();

}  // namespace autoupdate
