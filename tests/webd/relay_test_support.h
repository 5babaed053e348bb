// Shared pieces of the relay tests: a log capture and a scripted engine.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "webd/relay/QOVFilterStream.h"

namespace webd::test {

// Collects every message logged while it lives, through ZELMOR_LOG_CAPTURE.
class LogCapture {
  public:
    LogCapture() {
        char name[] = "/tmp/relay-log-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
        setenv("ZELMOR_LOG_CAPTURE", path_.c_str(), 1);
    }
    ~LogCapture() {
        unsetenv("ZELMOR_LOG_CAPTURE");
        unlink(path_.c_str());
    }
    // The text field of every line that contains `part`.
    std::vector<std::string> texts(const std::string& part) const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            size_t tab = line.rfind('\t');
            std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
            if (text.find(part) != std::string::npos) out.push_back(text);
        }
        return out;
    }

  private:
    std::string path_;
};

// An engine direction whose answers a test sets; it counts what it was asked.
struct ScriptedEngine {
    bool needsInput = true;
    size_t takeAtMost = SIZE_MAX;  // input takes at most this many bytes per call
    std::string taken;             // everything input took
    std::string output;            // bytes handed out by output()
    size_t reportedAvailable = 0;  // added to output.size() by bytesAvailable()
    bool isEos = false;
    int eosCalls = 0;
    bool throwOnInput = false, throwOnOutput = false, throwOnQueries = false;
    size_t other = 0;

    static ScriptedEngine& of(void* e) { return *static_cast<ScriptedEngine*>(e); }
    static void maybeThrow(bool t) {
        if (t) throw std::runtime_error("scripted");
    }
    // Defined below the struct: its lambdas use the struct, which is complete only there.
    static const QOVWebEngineDispatch kDispatch;
};

inline constexpr QOVWebEngineDispatch ScriptedEngine::kDispatch = {
    [](void* e) {
        maybeThrow(of(e).throwOnQueries);
        return of(e).needsInput;
    },
    [](void* e, const char* d, size_t n) {
        maybeThrow(of(e).throwOnInput);
        size_t k = std::min(n, of(e).takeAtMost);
        of(e).taken.append(d, k);
        return k;
    },
    [](void* e) {
        maybeThrow(of(e).throwOnQueries);
        return !of(e).output.empty();
    },
    [](void* e, char* b, size_t cap) {
        maybeThrow(of(e).throwOnOutput);
        size_t k = std::min(cap, of(e).output.size());
        of(e).output.copy(b, k);
        of(e).output.erase(0, k);
        return k;
    },
    [](void* e) { ++of(e).eosCalls; },
    [](void* e) {
        maybeThrow(of(e).throwOnQueries);
        return of(e).isEos;
    },
    [](void* e) {
        maybeThrow(of(e).throwOnQueries);
        return of(e).output.size() + of(e).reportedAvailable;
    },
    [](void* e) {
        maybeThrow(of(e).throwOnQueries);
        return of(e).other;
    },
};

}  // namespace webd::test
