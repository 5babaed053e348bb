/*
 * The first call of archiveLibrary opens libarchive with dlopen and fills a table of function
 * pointers by name; later calls return the same result. The table is handed out only when every
 * lookup succeeded, so a caller checks the one returned pointer for null and can then call through
 * any member.
 */
#include "tesk/ArchiveLibrary.h"

#include <dlfcn.h>

namespace tesk {

namespace {

// The soname of the library the engine is built against (ARCHIVE_VERSION_NUMBER
// 3.x keeps soname 13).
constexpr const char* kSoname = "libarchive.so.13";

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    // The function type comes from the table member, which takes it from libarchive's header. The
    // compiler cannot check that the name matches that member, so the two must be kept paired by
    // hand.
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

bool load(ArchiveLibrary& lib) {
    // RTLD_NOW binds all symbols here, so an unresolved function fails the load instead of a later
    // call in mid-scan. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
    // loaded afterwards.
    void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    // Kept loaded for the life of the process once resolved.
    const bool ok =
        resolve(h, "archive_read_new", lib.read_new) &&
        resolve(h, "archive_read_free", lib.read_free) &&
        resolve(h, "archive_read_open_fd", lib.read_open_fd) &&
        resolve(h, "archive_read_next_header", lib.read_next_header) &&
        resolve(h, "archive_read_data", lib.read_data) &&
        resolve(h, "archive_read_support_format_zip", lib.support_format_zip) &&
        resolve(h, "archive_read_support_format_tar", lib.support_format_tar) &&
        resolve(h, "archive_read_support_format_rar", lib.support_format_rar) &&
        resolve(h, "archive_read_support_format_rar5", lib.support_format_rar5) &&
        resolve(h, "archive_read_support_format_cab", lib.support_format_cab) &&
        resolve(h, "archive_read_support_format_ar", lib.support_format_ar) &&
        resolve(h, "archive_read_support_format_iso9660", lib.support_format_iso9660) &&
        resolve(h, "archive_read_support_format_cpio", lib.support_format_cpio) &&
        resolve(h, "archive_read_support_format_raw", lib.support_format_raw) &&
        resolve(h, "archive_read_support_filter_rpm", lib.support_filter_rpm) &&
        resolve(h, "archive_read_support_filter_gzip", lib.support_filter_gzip) &&
        resolve(h, "archive_read_support_filter_compress", lib.support_filter_compress) &&
        resolve(h, "archive_read_support_filter_uu", lib.support_filter_uu) &&
        resolve(h, "archive_entry_filetype", lib.entry_filetype) &&
        resolve(h, "archive_entry_pathname", lib.entry_pathname) &&
        resolve(h, "archive_entry_is_encrypted", lib.entry_is_encrypted);
    // The chain stops at the first missing function, and the pointers found before it dangle after
    // dlclose. Returning false keeps that partly filled table from being handed out.
    if (!ok) dlclose(h);
    return ok;
}

}  // namespace

const ArchiveLibrary* archiveLibrary() {
    // Thread-safe once: scans may run on several threads of one host.
    static const ArchiveLibrary* const library = []() -> const ArchiveLibrary* {
        // Static, so the returned pointer stays valid after the lambda ends. A failure is
        // remembered too: null is kept and the load is not tried again in this process.
        static ArchiveLibrary lib{};
        return load(lib) ? &lib : nullptr;
    }();
    return library;
}

}  // namespace tesk
