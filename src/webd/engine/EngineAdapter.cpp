/*
 * Runs a connection's engine calls behind one exception guard and forwards them to the engine's
 * flat functions. A public method pairs a constant Call record with a neutral value, and guarded()
 * runs the matching engine* hook; if the hook throws, failed() logs the record's text and, where
 * data may be lost, runs the owner's failure handler before the neutral value goes back.
 * FlatEngine supplies the hooks, picking the client or server function by hand and holding the
 * engine for its own lifetime. Setting the address and registering callbacks reach their hooks
 * straight from the header, without the guard.
 */
#include "webd/engine/EngineAdapter.h"

#include <exception>

#include "services/log/Logger.h"
#include "webd/verdict/VerdictBridge.h"

namespace webd {

// One guarded call: the text logged when it throws (the same for both hands), whether
// bytes or a verdict may be lost with it, and whether the exception's own reason is
// worth adding.
struct EngineAdapter::Call {
    const char* text;
    bool losesData;
    bool withReason;
};

// T is deduced from `neutral` alone, so the byte counts pass size_t{0}: a plain 0 would make T an
// int and narrow the count on return. The failure handler runs inside the catch block, before the
// caller sees the neutral value.
template <typename T, typename Fn>
T EngineAdapter::guarded(const Call& call, T neutral, Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        failed(call, e.what());
    } catch (...) {
        failed(call, nullptr);
    }
    return neutral;
}

// With withReason set, a scanResult() that throws std::runtime_error("no page") logs "Exception on
// webEngine->scan_result: no page"; the other calls log their fixed text alone.
void EngineAdapter::failed(const Call& call, const char* reason) {
    std::string text = call.text;
    if (call.withReason && reason) text += std::string(": ") + reason;
    // The text goes in as an argument, not as the format, since an exception's reason may contain
    // percent signs.
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
    if (call.losesData && failureHandler_) failureHandler_();
}

bool EngineAdapter::needsInput(EngineHand hand) {
    static constexpr Call kCall{"Exception occured needsInput", false, false};
    return guarded(kCall, false, [&] { return engineNeedsInput(hand); });
}

size_t EngineAdapter::input(EngineHand hand, const char* data, size_t length) {
    static constexpr Call kCall{"Something awful happened when feeding the webEngine", true, false};
    return guarded(kCall, size_t{0}, [&] { return engineInput(hand, data, length); });
}

bool EngineAdapter::hasOutput(EngineHand hand) {
    static constexpr Call kCall{"Exception occured hasOutput", false, false};
    return guarded(kCall, false, [&] { return engineHasOutput(hand); });
}

size_t EngineAdapter::output(EngineHand hand, char* buffer, size_t capacity) {
    static constexpr Call kCall{"Exception on webEnginer->clientOutput", true, false};
    return guarded(kCall, size_t{0}, [&] { return engineOutput(hand, buffer, capacity); });
}

void EngineAdapter::eos(EngineHand hand) {
    static constexpr Call kCall{"Exception on webEngine->clientEos", false, false};
    // guarded() needs a value to return and engineEos() has none, so the lambda answers a dummy
    // true and the result is dropped.
    guarded(kCall, true, [&] {
        engineEos(hand);
        return true;
    });
}

bool EngineAdapter::isEos(EngineHand hand) {
    static constexpr Call kCall{"Exception occured isEos", false, false};
    return guarded(kCall, false, [&] { return engineIsEos(hand); });
}

size_t EngineAdapter::bytesAvailable(EngineHand hand) {
    static constexpr Call kCall{"Exception on webEngine->clientBytesAvailable", false, false};
    return guarded(kCall, size_t{0}, [&] { return engineBytesAvailable(hand); });
}

size_t EngineAdapter::cachedDataSize(EngineHand hand) {
    static constexpr Call kCall{"Exception on webEngine->serverBytesAvailable", false, false};
    // For Client this reads the server hand's count and for Server the client hand's, through the
    // same hook as bytesAvailable().
    return guarded(kCall, size_t{0}, [&] { return engineBytesAvailable(otherHand(hand)); });
}

bool EngineAdapter::passesThrough() {
    static constexpr Call kCall{"Exception occured isPassedThrough", false, false};
    return guarded(kCall, false, [&] { return enginePassesThrough(); });
}

bool EngineAdapter::scanResult(uint32_t token, const Verdict& verdict) {
    // A verdict the engine could not take leaves its exchange held for ever (a block page
    // it could not build, say): neither peer would hear more, and releasing what is held
    // could let blocked content through.
    static constexpr Call kCall{"Exception on webEngine->scan_result", true, true};
    // True says only that the engine took the verdict without throwing, whatever the verdict was;
    // on false the failure handler, if set, has already run.
    return guarded(kCall, false, [&] {
        engineScanResult(token, verdict);
        return true;
    });
}

namespace {

// The web engine through its flat function interface.
class FlatEngine final : public EngineAdapter {
  public:
    FlatEngine() : handle_(newQOVWebEngine(), deleteQOVWebEngine) {}

  protected:
    bool engineNeedsInput(EngineHand hand) override {
        return client(hand) ? QOVclientNeedsInput(h()) : QOVserverNeedsInput(h());
    }
    size_t engineInput(EngineHand hand, const char* data, size_t length) override {
        return client(hand) ? QOVclientInput(h(), data, length) : QOVserverInput(h(), data, length);
    }
    bool engineHasOutput(EngineHand hand) override {
        return client(hand) ? QOVclientHasOutput(h()) : QOVserverHasOutput(h());
    }
    size_t engineOutput(EngineHand hand, char* buffer, size_t capacity) override {
        return client(hand) ? QOVclientOutput(h(), buffer, capacity)
                            : QOVserverOutput(h(), buffer, capacity);
    }
    void engineEos(EngineHand hand) override {
        client(hand) ? QOVclientEos(h()) : QOVserverEos(h());
    }
    bool engineIsEos(EngineHand hand) override {
        return client(hand) ? QOVclientIsEos(h()) : QOVserverIsEos(h());
    }
    size_t engineBytesAvailable(EngineHand hand) override {
        return client(hand) ? QOVclientBytesAvailable(h()) : QOVserverBytesAvailable(h());
    }
    void engineSetAddress(const std::string& address) override {
        QOVsetAddress(h(), address.c_str());
    }
    void engineRegister(const EngineCallbacks& c) override {
        // Skipping a null function leaves that callback unregistered; the others share one context
        // pointer, which must stay valid for as long as the engine can call back.
        if (c.urlLookup) QOVregisterLYRUrlCallback(h(), c.urlLookup, c.context);
        // Maximum 0: the engine's own bound on a scanned body.
        if (c.scanContent) QOVregisterScanCallback(h(), c.scanContent, c.context, 0);
        if (c.didBlock) QOVregisterBlockCallback(h(), c.didBlock, c.context);
        if (c.translate) QOVregisterTranslateCallback(h(), c.translate, c.context);
        if (c.ipLookup) QOVregisterLYRIPCallback(h(), c.ipLookup, c.context);
    }
    void engineScanResult(uint32_t token, const Verdict& verdict) override {
        // The record lives until this function returns, so the pointer passed below is good for
        // the length of the call only.
        const ScanResults results = scanResultsFor(verdict);
        QOVscan_result(h(), token, &results);
    }
    bool enginePassesThrough() override { return QOVisPassedThrough(h()); }

  private:
    static bool client(EngineHand hand) { return hand == EngineHand::Client; }
    void* h() const { return handle_.get(); }

    std::unique_ptr<void, void (*)(void*)> handle_;
};

}  // namespace

std::unique_ptr<EngineAdapter> EngineAdapter::create() {
    return std::make_unique<FlatEngine>();
}

}  // namespace webd
