// A private folder for the files a fuzz target writes on every input: in memory
// where the machine has a tmpfs (a disk file system flushes a file rewritten in
// place at each close, which would cost most of each run), else under /tmp. The
// folder goes when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<std::string>& scratchDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

// A new folder named after `name`.
inline std::string makeScratchDir(const std::string& name) {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zelmor-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    if (scratchDirs().empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& d : scratchDirs()) std::filesystem::remove_all(d, ec);
        });
    scratchDirs().push_back(pattern);
    return pattern;
}

}  // namespace fuzz
