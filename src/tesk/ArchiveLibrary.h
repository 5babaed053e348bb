// libarchive, loaded the first time an archive is opened. Mapping it and the
// dozen libraries it pulls in (compressors, XML, Unicode tables) costs more than
// a whole scan of a small tree; a scan that meets no archive never pays for it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace tesk {

// The functions the engine calls, named as libarchive names them.
struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_open_fd) read_open_fd;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_support_format_zip) support_format_zip;
    decltype(&::archive_read_support_format_tar) support_format_tar;
    decltype(&::archive_read_support_format_rar) support_format_rar;
    decltype(&::archive_read_support_format_rar5) support_format_rar5;
    decltype(&::archive_read_support_format_cab) support_format_cab;
    decltype(&::archive_read_support_format_ar) support_format_ar;
    decltype(&::archive_read_support_format_iso9660) support_format_iso9660;
    decltype(&::archive_read_support_format_cpio) support_format_cpio;
    decltype(&::archive_read_support_format_raw) support_format_raw;
    decltype(&::archive_read_support_filter_rpm) support_filter_rpm;
    decltype(&::archive_read_support_filter_gzip) support_filter_gzip;
    decltype(&::archive_read_support_filter_compress) support_filter_compress;
    decltype(&::archive_read_support_filter_uu) support_filter_uu;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_is_encrypted) entry_is_encrypted;
};

// The library, loaded once per process; null when it cannot be loaded or lacks
// one of the functions (the archive is then reported as a format not supported).
const ArchiveLibrary* archiveLibrary();

}  // namespace tesk
