// The vendor's package-distribution updater, a library loaded at run time from
// <Libraries>/libruxupdater.so. It talks to the distribution service, keeps a local
// warehouse and fills a distribution folder with the product's update; the daemon
// only configures it, runs its two steps and reads its results.
//
// The library's side is a plain C table (rux_updater_get_interface), so that it may be
// built apart from the daemon. The configuration travels as an XML property list
// (a dictionary; see UpdaterVendor.h for its keys). Results:
//   updateAvailable: 16 or 17 when the catalogue step succeeded, anything else failed;
//   downloadUpdate:  0 when the distribution folder holds the update.
// During downloadUpdate the library calls the progress function on a thread of its
// choosing, once per event; an event text starting with "D" is a finished file of
// `bytes` bytes. Answering 0 asks it to stop. cancel may be called from any thread
// and ends the running step.
//
// The library runs as root inside the daemon, so it is loaded only when it is a
// regular file owned by root (or by the daemon's own user) that neither group nor
// others may write; the file checked is the file loaded (by its descriptor).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rux_updater;
typedef int (*rux_progress_fn)(struct rux_updater* updater, void* user, const char* event,
                               uint64_t bytes);

#define RUX_UPDATER_INTERFACE_VERSION 1u
#define RUX_UPDATER_INTERFACE_SYMBOL "rux_updater_get_interface"

struct rux_updater_interface {
    uint32_t version;  // RUX_UPDATER_INTERFACE_VERSION
    // NULL when the configuration is unusable.
    struct rux_updater* (*create)(const char* configuration_xml, size_t length);
    void (*destroy)(struct rux_updater* updater);
    void (*set_progress)(struct rux_updater* updater, void* user, rux_progress_fn progress);
    int (*update_available)(struct rux_updater* updater);
    int (*download_update)(struct rux_updater* updater);
    // Texts stay valid until the next call on the same updater.
    const char* (*string_from_result)(struct rux_updater* updater, int result);
    const char* (*error_details)(struct rux_updater* updater);
    void (*cancel)(struct rux_updater* updater);
};

const struct rux_updater_interface* rux_updater_get_interface(void);

#ifdef __cplusplus
}

#include <memory>
#include <string>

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
#endif
