// Drives one engine through its flat function interface the way the daemon does:
// feeds a party's bytes, then pumps both directions as far as bytes-available
// allows, and records every lookup the engine asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webengine/qov_web_engine.h"

namespace enginetest {

struct UrlLookup {
    uint32_t token;
    std::string url;
    bool viaProxy;
    bool operator==(const UrlLookup& o) const { return url == o.url && viaProxy == o.viaProxy; }
};

class EngineDriver {
  public:
    // With answerAtOnce, every lookup is answered clean inside its callback's
    // return path (right after the call that started it).
    explicit EngineDriver(bool urlCallback = true, bool answerAtOnce = false,
                          const char* address = "198.51.100.10");
    ~EngineDriver();
    EngineDriver(const EngineDriver&) = delete;
    EngineDriver& operator=(const EngineDriver&) = delete;

    void* handle() const { return m_engine; }

    // Feeds bytes in pieces of at most `piece` bytes, pumping after each piece.
    void client(const std::string& bytes, size_t piece = SIZE_MAX);
    void server(const std::string& bytes, size_t piece = SIZE_MAX);
    void clientEnd();
    void serverEnd();
    void pump();
    void verdict(uint32_t token, bool clean);
    // Answers every lookup not answered yet with a clean verdict.
    void answerPending();

    std::string toServer;
    std::string toClient;
    std::vector<UrlLookup> urlLookups;
    std::vector<uint32_t> pending;

  private:
    static bool onUrl(void* context, uint32_t token, const char* url, bool viaProxy);
    static size_t onTranslate(void* context, char* buffer, size_t size, const char* languages,
                              const char* key);

    void* m_engine;
    bool m_answerAtOnce;
};

}  // namespace enginetest
