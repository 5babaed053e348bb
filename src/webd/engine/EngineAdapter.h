// The web engine of one relayed connection as the daemon holds it. An adapter owns its
// engine and is the only way the daemon calls one: the bytes of each hand, the
// destination, the callbacks and the verdicts.
//
// Verdicts go in typed (Verdict) and become the engine's ScanResults record here, once.
//
// An engine that throws: every call is guarded by the one rule below. The exception is
// caught, its call's fixed text is logged at Error level and the call answers a neutral
// value (false, 0, nothing). Where bytes or a verdict may have been lost with it (input,
// output, a verdict), the owner's failure handler is also told, from inside the call:
// the connection cannot go on, since what the peers see would no longer be what the
// engine passed. Anything else the connection survives; the engine decides by its own
// state whether it still passes data.
//
// create() makes the web engine over its flat function interface. Tests make a double
// by deriving and answering the engine* functions; the rule holds for it all the same.
//
// Threads: the owner's loop thread only; callbacks run synchronously inside the call
// that triggered them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "webd/verdict/Verdict.h"
#include "webengine/qov_web_engine.h"

namespace webd {

// The engine's two hands: the client hand faces the browser, the server hand the server.
enum class EngineHand { Client, Server };

inline EngineHand otherHand(EngineHand hand) {
    return hand == EngineHand::Client ? EngineHand::Server : EngineHand::Client;
}

// The owner's answers to the engine's requests, in the flat interface's own form, with
// the context they receive. A null function is not registered: without ipLookup the
// engine asks nothing about the server's address.
struct EngineCallbacks {
    void* context = nullptr;
    QOVLYRUrlLookupFn urlLookup = nullptr;
    QOVLYRIPLookupFn ipLookup = nullptr;
    QOVScanContentFn scanContent = nullptr;
    QOVBlockFn didBlock = nullptr;
    QOVTranslateFn translate = nullptr;
};

class EngineAdapter {
  public:
    // The web engine; never null.
    static std::unique_ptr<EngineAdapter> create();
    virtual ~EngineAdapter() = default;
    EngineAdapter(const EngineAdapter&) = delete;
    EngineAdapter& operator=(const EngineAdapter&) = delete;

    // Told when an exception may have cost bytes or a verdict (see the top of the file).
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }

    // Whether the hand can take its peer's bytes now.
    bool needsInput(EngineHand hand);
    // The count of `data` the hand took.
    size_t input(EngineHand hand, const char* data, size_t length);
    bool hasOutput(EngineHand hand);
    // The count the hand put into `buffer` for its peer.
    size_t output(EngineHand hand, char* buffer, size_t capacity);
    // The hand's peer has ended.
    void eos(EngineHand hand);
    // The hand has finished: nothing more will go to its peer.
    bool isEos(EngineHand hand);
    // Bytes the hand may hand out to its peer now.
    size_t bytesAvailable(EngineHand hand);
    // Bytes held for the other hand's peer: what this hand's input is waiting behind.
    size_t cachedDataSize(EngineHand hand);
    // Whether the engine has let the connection through for good in both directions
    // and holds none of its bytes: the owner may move every later byte without it.
    // False when the engine throws.
    bool passesThrough();

    // The destination and the owner's callbacks, once, before the first byte. These only
    // store what they are given.
    void setAddress(const std::string& address) { engineSetAddress(address); }
    void registerCallbacks(const EngineCallbacks& callbacks) { engineRegister(callbacks); }

    // The verdict on the engine's request `token`; false when the engine threw on it.
    bool scanResult(uint32_t token, const Verdict& verdict);

  protected:
    EngineAdapter() = default;

    virtual bool engineNeedsInput(EngineHand hand) = 0;
    virtual size_t engineInput(EngineHand hand, const char* data, size_t length) = 0;
    virtual bool engineHasOutput(EngineHand hand) = 0;
    virtual size_t engineOutput(EngineHand hand, char* buffer, size_t capacity) = 0;
    virtual void engineEos(EngineHand hand) = 0;
    virtual bool engineIsEos(EngineHand hand) = 0;
    virtual size_t engineBytesAvailable(EngineHand hand) = 0;
    virtual void engineSetAddress(const std::string& address) = 0;
    virtual void engineRegister(const EngineCallbacks& callbacks) = 0;
    virtual void engineScanResult(uint32_t token, const Verdict& verdict) = 0;
    // An engine that never says so keeps every byte on its way through it.
    virtual bool enginePassesThrough() { return false; }

  private:
    struct Call;
    template <typename T, typename Fn>
    T guarded(const Call& call, T neutral, Fn&& fn);
    void failed(const Call& call, const char* reason);

    std::function<void()> failureHandler_;
};

}  // namespace webd
