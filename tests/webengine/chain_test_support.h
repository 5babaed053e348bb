// Shared pieces of the chain, policy, TLS, block-page and prefix tests: a verdict
// maker, a recorder behind the five engine callbacks, and a log capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webengine/BusinessLogicHelper.h"
#include "webengine/qov_web_engine.h"

namespace chaintest {

// Points the block-page templates at the source tree and opens the engine's log
// identity on this thread for the test's life.
class EngineTestEnvironment {
  public:
    EngineTestEnvironment();
    ~EngineTestEnvironment();
};

// Collects every message logged while it lives, through ZELMOR_LOG_CAPTURE.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    // "<identity>\t<facility>\t<level>\t<text>" lines, in order.
    std::vector<std::string> lines() const;
    // Text fields of the lines whose text starts with prefix.
    std::vector<std::string> texts(const std::string& prefix) const;

  private:
    std::string m_path;
    std::string m_previous;
    bool m_hadPrevious;
};

struct Verdict {
    ScanResults record{};
    std::string threat, risk, result, message;
    // A blocking verdict naming threat; a null threat name when threat is null.
    static Verdict block(const char* threat);
    static Verdict clean();
    const ScanResults* get() const { return &record; }
};

struct Lookup {
    uint32_t token;
    std::string what;  // address or URL
    bool viaProxy;
};

struct Block {
    ScanResults results;
    std::string threat, risk, result, message;  // copies of the texts
    std::string site, referer;
};

// Registers itself for every callback of a helper or an engine. Lookups answer
// `answer`; translations come from `translations` (key -> text), none otherwise.
struct Recorder {
    bool answer = true;
    std::vector<Lookup> ipLookups;
    std::vector<Lookup> urlLookups;
    std::vector<Block> blocks;
    std::vector<std::pair<std::string, std::string>> translations;
    std::vector<std::string> translateLanguages;

    void attach(QOV::BusinessLogicHelper& helper, bool ip = true, bool url = true,
                bool block = true, bool translate = true);
    void attach(void* engine, bool ip = true, bool url = true, bool block = true,
                bool translate = true);

    static bool onIP(void* context, uint32_t token, const char* address);
    static bool onURL(void* context, uint32_t token, const char* url, bool viaProxy);
    static bool onBlock(void* context, const ScanResults* results, const char* site,
                        const char* referrer);
    static size_t onTranslate(void* context, char* buffer, size_t size, const char* languages,
                              const char* key);
};

// One engine through the flat interface, as the daemon drives it: bytes are taken
// only as far as the bytes-available counts allow.
class Engine {
  public:
    explicit Engine(const char* address = "198.51.100.10");
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    void* handle() const { return m_handle; }

    void client(const std::string& bytes);
    void server(const std::string& bytes);
    // What may be sent to the client (server) now.
    std::string toClient();
    std::string toServer();
    void verdict(uint32_t token, const Verdict& v);

  private:
    void* m_handle;
};

// Everything a flow hands out, taken in pieces of at most `piece` bytes.
std::string drain(QOV::Flow& flow, size_t piece = 65536);

// What an engine lets go toward the client (the server) now, taken the way the
// daemon's pump takes it: as far as the bytes-available count allows, in pieces
// of at most `piece` bytes.
std::string drainToClient(void* engine, size_t piece);
std::string drainToServer(void* engine, size_t piece);

}  // namespace chaintest
