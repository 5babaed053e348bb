// Shared pieces of the relay tests: a log capture and the engine double.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "webd/engine/EngineAdapter.h"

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

// One hand of a scripted engine: its answers a test sets; it counts what it was asked.
struct ScriptedHand {
    bool needsInput = true;
    size_t takeAtMost = SIZE_MAX;  // input takes at most this many bytes per call
    std::string taken;             // everything input took
    std::string output;            // bytes handed out by output()
    size_t reportedAvailable = 0;  // added to output.size() by bytesAvailable()
    bool isEos = false;
    int eosCalls = 0;
    bool throwOnInput = false, throwOnOutput = false, throwOnQueries = false;
};

// The engine double: two scripted hands behind the engine adapter, so that the
// adapter's rule for an engine that throws applies to it as to the web engine.
// Verdicts go to `onVerdict`; what the owner registered is kept for the test to call.
class ScriptedEngine : public EngineAdapter {
  public:
    ScriptedHand client, server;
    std::function<void(uint32_t token, const Verdict& verdict)> onVerdict;
    EngineCallbacks callbacks;
    std::string address;

    ScriptedHand& hand(EngineHand h) { return h == EngineHand::Client ? client : server; }

  protected:
    static void maybeThrow(bool t) {
        if (t) throw std::runtime_error("scripted");
    }
    bool engineNeedsInput(EngineHand h) override {
        maybeThrow(hand(h).throwOnQueries);
        return hand(h).needsInput;
    }
    size_t engineInput(EngineHand h, const char* d, size_t n) override {
        maybeThrow(hand(h).throwOnInput);
        size_t k = std::min(n, hand(h).takeAtMost);
        hand(h).taken.append(d, k);
        return k;
    }
    bool engineHasOutput(EngineHand h) override {
        maybeThrow(hand(h).throwOnQueries);
        return !hand(h).output.empty();
    }
    size_t engineOutput(EngineHand h, char* b, size_t cap) override {
        maybeThrow(hand(h).throwOnOutput);
        size_t k = std::min(cap, hand(h).output.size());
        hand(h).output.copy(b, k);
        hand(h).output.erase(0, k);
        return k;
    }
    void engineEos(EngineHand h) override { ++hand(h).eosCalls; }
    bool engineIsEos(EngineHand h) override {
        maybeThrow(hand(h).throwOnQueries);
        return hand(h).isEos;
    }
    size_t engineBytesAvailable(EngineHand h) override {
        maybeThrow(hand(h).throwOnQueries);
        return hand(h).output.size() + hand(h).reportedAvailable;
    }
    void engineSetAddress(const std::string& a) override { address = a; }
    void engineRegister(const EngineCallbacks& c) override { callbacks = c; }
    void engineScanResult(uint32_t token, const Verdict& verdict) override {
        if (onVerdict) onVerdict(token, verdict);
    }
};

// A kernel that cannot splice: the relay keeps moving bytes through the engine.
inline ssize_t refuseEverySplice(int, loff_t*, int, loff_t*, size_t, unsigned) {
    errno = EINVAL;
    return -1;
}

// The web engine behind a counter: every call goes through to it, and the bytes each
// hand took are counted, so that a test sees what the engine never saw.
class CountingEngine : public EngineAdapter {
  public:
    size_t taken[2] = {0, 0};  // by hand: client, server
    size_t tookFrom(EngineHand h) const { return taken[h == EngineHand::Client ? 0 : 1]; }

  protected:
    bool engineNeedsInput(EngineHand h) override { return engine_->needsInput(h); }
    size_t engineInput(EngineHand h, const char* d, size_t n) override {
        size_t k = engine_->input(h, d, n);
        taken[h == EngineHand::Client ? 0 : 1] += k;
        return k;
    }
    bool engineHasOutput(EngineHand h) override { return engine_->hasOutput(h); }
    size_t engineOutput(EngineHand h, char* b, size_t cap) override {
        return engine_->output(h, b, cap);
    }
    void engineEos(EngineHand h) override { engine_->eos(h); }
    bool engineIsEos(EngineHand h) override { return engine_->isEos(h); }
    size_t engineBytesAvailable(EngineHand h) override { return engine_->bytesAvailable(h); }
    void engineSetAddress(const std::string& a) override { engine_->setAddress(a); }
    void engineRegister(const EngineCallbacks& c) override { engine_->registerCallbacks(c); }
    void engineScanResult(uint32_t token, const Verdict& verdict) override {
        engine_->scanResult(token, verdict);
    }
    bool enginePassesThrough() override { return engine_->passesThrough(); }

  private:
    std::unique_ptr<EngineAdapter> engine_ = EngineAdapter::create();
};

}  // namespace webd::test
