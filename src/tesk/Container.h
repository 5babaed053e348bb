// The virus-data container "zmext.dat": product version, data date and named
// records (format in README.md). Parsing is bounded by the sizes below and never
// reads past the bytes it is given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Find.h"
#include "platform/Locations.h"

namespace tesk {

inline constexpr size_t kMaxContainerBytes = 4u << 20;
inline constexpr size_t kMaxRecordBytes = 1u << 20;
inline constexpr size_t kMaxRecords = 64;
inline constexpr size_t kContainerHeaderBytes = 104;
inline constexpr char kContainerMagic[9] = "ZMEXTDAT";
inline constexpr const char* kContainerName = "zmext.dat";

struct Container {
    std::string version;  // product version text (at most 63 bytes)
    std::string suffix;   // at most 19 bytes
    SYSTEMTIME date{};
    std::vector<std::pair<std::string, std::string>> records;

    const std::string* record(std::string_view name) const;
};

bool parseContainer(std::string_view bytes, Container& out);

// Reads a whole file of at most `limit` bytes; false when it cannot, or is larger.
bool readSmallFile(const std::string& path, size_t limit, std::string& out);

// The same through the host's file-access record (open, read, seek, close).
bool readThroughCallbacks(const FileCallbacks& cb, const std::string& path, size_t limit,
                          std::string& out);

// Lines of a record's text, blank lines and "#" comments left out.
std::vector<std::string_view> recordLines(std::string_view text);

// Builds a container image (used by tests and tools that make data directories).
std::string buildContainer(const Container& c);

}  // namespace tesk
