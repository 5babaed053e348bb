// Writes update catalogues, for the publisher tool, the tests and the demo: the
// same layout the update daemon reads (autoupdate/Catalogue.h), with switches that
// produce broken forms on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autoupdate/settings/UpdateKeys.h"

namespace publish {

struct Record {
    std::string path;  // as stored: "\" or "/" separators
    uint32_t size = 0;
    uint32_t checksum = 0;
    // Overrides the record's length field (a broken form) when not 0.
    uint32_t lengthField = 0;
};

struct Catalogue {
    std::string formatId = "{546D99E5-A8F5-49a5-BF8B-93A516F7FD83}";
    uint8_t versionByte = 1;  // byte 39
    std::string productId;    // 38 characters
    std::vector<std::string> folders;
    std::vector<Record> records;

    // The bytes, the keyed checksum included.
    std::string bytes(const autoupdate::Key8& key) const;

    // Folders and files below `root` (sorted, "\" separators), each file with its
    // size and keyed checksum.
    static Catalogue fromFolder(const std::string& root, const std::string& productId,
                                const autoupdate::Key8& key);
};

}  // namespace publish
