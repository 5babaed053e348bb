/*
 * Binds the updater library, which is loaded at run time, to a C++ object. initWithConfiguration
 * checks and loads the file, fetches its function table and creates the library's updater from the
 * configuration written as an XML property list; the other methods forward to that table with the
 * updater's handle. The wrapper shares ownership of the loaded library, whose code has to stay
 * mapped until the updater is destroyed.
 */
#include "autoupdate/vendor/UpdaterWrapper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/resources/PropertyList.h"

namespace autoupdate {

struct UpdaterWrapper::Library {
    void* handle = nullptr;
    const rux_updater_interface* api = nullptr;
    // Also runs when loadLibrary gives up after dlopen, so a library with a wrong interface is
    // closed again.
    ~Library() {
        if (handle) dlclose(handle);
    }
};

std::string updaterLibraryPath() {
    return foundation::paths::under(foundation::paths::Location::Libraries, kUpdaterLibraryName);
}

namespace {

// Opens the library file and checks that nobody but its owner (root, or the
// daemon's own user) may have changed it; the descriptor is what gets loaded.
foundation::UniqueFd openTrusted(const std::string& path, std::string& why) {
    foundation::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        why = path + ": " + strerror(errno);
        return {};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        return {};
    }
    // Mode 0755 passes, 0775 does not: the group's write bit is enough to refuse the file.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + ": not owned by root or writable by others";
        return {};
    }
    return fd;
}

std::shared_ptr<UpdaterWrapper::Library> loadLibrary(std::string& why) {
    std::string path = updaterLibraryPath();
    foundation::UniqueFd fd = openTrusted(path, why);
    if (!fd) return nullptr;
    auto lib = std::make_shared<UpdaterWrapper::Library>();
    // Loading through the descriptor takes the file that was checked, even when the path has been
    // given another one since. `fd` has to stay open until dlopen returns.
    std::string byFd = "/proc/self/fd/" + std::to_string(fd.get());
    lib->handle = dlopen(byFd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
        const char* e = dlerror();
        why = path + ": " + (e ? e : "cannot be loaded");
        return nullptr;
    }
    using Entry = const rux_updater_interface* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(lib->handle, RUX_UPDATER_INTERFACE_SYMBOL));
    lib->api = entry ? entry() : nullptr;
    // The version is compared before any function of the table is called, since the table's layout
    // depends on it.
    if (!lib->api || lib->api->version != RUX_UPDATER_INTERFACE_VERSION) {
        why = path + ": not an updater library of this version";
        return nullptr;
    }
    return lib;
}

}  // namespace

std::unique_ptr<UpdaterWrapper> UpdaterWrapper::initWithConfiguration(
    const foundation::Dictionary& configuration, std::string& why) {
    auto lib = loadLibrary(why);
    if (!lib) return nullptr;
    auto xml = foundation::writePropertyList(configuration, foundation::PropertyListFormat::Xml);
    if (!xml) {
        why = xml.error();
        return nullptr;
    }
    rux_updater* handle = lib->api->create(xml.value().data(), xml.value().size());
    if (!handle) {
        why = "the updater library refused its configuration";
        return nullptr;
    }
    return std::unique_ptr<UpdaterWrapper>(new UpdaterWrapper(std::move(lib), handle));
}

UpdaterWrapper::~UpdaterWrapper() {
    // Runs before the member library_ is released, so the library's destroy is still mapped when
    // it is called.
    library_->api->destroy(handle_);
}

void UpdaterWrapper::callback(Progress progress) {
    // Passes user_ as it is now, so the user pointer has to be set before this call.
    library_->api->set_progress(handle_, user_, progress);
}

int UpdaterWrapper::updateAvailable() {
    return library_->api->update_available(handle_);
}

int UpdaterWrapper::downloadUpdate() {
    return library_->api->download_update(handle_);
}

std::string UpdaterWrapper::stringFromResult(int result) {
    const char* text = library_->api->string_from_result(handle_, result);
    // Null becomes an empty text, since building a std::string from a null pointer is undefined.
    return text ? text : "";
}

std::string UpdaterWrapper::getErrorDetails() {
    const char* text = library_->api->error_details(handle_);
    return text ? text : "";
}

void UpdaterWrapper::cancel(UpdaterWrapper* wrapper) {
    if (wrapper) wrapper->library_->api->cancel(wrapper->handle_);
}

}  // namespace autoupdate
