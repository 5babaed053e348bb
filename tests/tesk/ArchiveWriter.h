// Small archives for tests, written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace tesk_test {

// One regular member and its bytes.
inline bool writeEntry(struct archive* a, const std::string& name, const std::string& bytes) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    bool ok =
        archive_write_header(a, e) == ARCHIVE_OK &&
        archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
    return ok;
}

// format: "zip" or "tar"; each member is a name and its bytes.
inline bool writeArchive(const std::string& path, const std::string& format,
                         const std::vector<std::pair<std::string, std::string>>& members) {
    struct archive* a = archive_write_new();
    if (format == "zip")
        archive_write_set_format_zip(a);
    else
        archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (auto& [name, bytes] : members) {
        if (!ok) break;
        ok = writeEntry(a, name, bytes);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// One gzip layer around `bytes`, with nothing of an archive inside it.
inline bool writeGzip(const std::string& path, const std::string& bytes) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    bool ok =
        archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK && writeEntry(a, "data", bytes);
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

}  // namespace tesk_test
