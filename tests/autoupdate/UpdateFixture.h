// A private root for the update daemon's modules: ZELMOR_ROOT, the log capture file
// and the resource directory point into a temporary directory while a test runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/Paths.h"
#include "foundation/resources/PropertyList.h"
#include "support/WaitUntil.h"

namespace update_test {

namespace fs = std::filesystem;

class RootDir {
  public:
    RootDir() {
        std::string pattern = (fs::temp_directory_path() / "zelmor-update-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* d : {"run", "etc/zelmor/update", "opt/zelmor/share", "var/log/zelmor",
                              "var/cache/zelmor/com.zelmor.wob", "var/lib/zelmor", "resources"})
            fs::create_directories(path_ + "/" + d);
        setenv("ZELMOR_ROOT", path_.c_str(), 1);
        setenv("ZELMOR_LOG_CAPTURE", capture().c_str(), 1);
        setenv("ZELMOR_RESOURCES", resources().c_str(), 1);
    }
    ~RootDir() {
        unsetenv("ZELMOR_ROOT");
        unsetenv("ZELMOR_LOG_CAPTURE");
        unsetenv("ZELMOR_RESOURCES");
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    RootDir(const RootDir&) = delete;
    RootDir& operator=(const RootDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string capture() const { return path_ + "/capture.log"; }
    std::string resources() const { return path_ + "/resources"; }

    // The captured system-log lines (identity, facility, level, text).
    std::vector<std::string> captured() const { return readLines(capture()); }

    static std::vector<std::string> readLines(const std::string& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static void write(const std::string& file, const std::string& text) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    static void writePlist(const std::string& file, const foundation::Value& value) {
        auto s =
            foundation::writePropertyListFile(file, value, foundation::PropertyListFormat::Xml);
        if (!s) throw std::runtime_error(s.error);
    }

  private:
    std::string path_;
};

// Waits until `file` holds at least `count` lines (a peer process writes it), for
// at most `limit`; answers the lines.
inline std::vector<std::string> waitForLines(
    const std::string& file, size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> lines;
    (void)zelmor_test::waitUntil(
        [&] {
            lines = RootDir::readLines(file);
            return lines.size() >= count;
        },
        limit, std::to_string(count) + " lines in " + file);
    return lines;
}

// Whether process `pid` has ended: it is gone, or a zombie nobody reaped yet (a
// process of another's, which only its parent or init reaps).
inline bool processEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// Waits until every process in `pids` has ended, for at most `limit`.
inline bool waitProcessesEnded(const std::vector<pid_t>& pids,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zelmor_test::waitUntil(
        [&] {
            for (pid_t p : pids)
                if (!processEnded(p)) return false;
            return true;
        },
        limit, "the processes to end");
}

}  // namespace update_test
