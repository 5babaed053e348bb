// A copy of a built program for a test that runs it as another user (nobody).
//
//     ReachableCopy client(kClient);
//     execl(client.path().c_str(), ...);   // in a child that dropped to nobody
//
// The checkout, and the build tree with it, may lie where that user cannot enter: a
// clone under /root (mode 0700). The copy lies in a fresh directory under /tmp that
// everybody may enter and nobody else may change, and goes with it. Programs built
// here find their libraries by absolute paths or on the system's path, so the copy
// runs as the original does.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelmor_test {

class ReachableCopy {
  public:
    explicit ReachableCopy(const std::string& program) {
        char tmpl[] = "/tmp/zelmor-reachable-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        namespace fs = std::filesystem;
        path_ = dir_ + "/" + fs::path(program).filename().string();
        fs::copy_file(program, path_);
        if (chmod(dir_.c_str(), 0755) != 0 || chmod(path_.c_str(), 0755) != 0)
            throw std::runtime_error("chmod failed");
    }
    ~ReachableCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string dir_, path_;
};

}  // namespace zelmor_test
