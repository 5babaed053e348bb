// Plays a transcript into one web engine through the flat function interface and
// keeps what the engine hands out each way; every callback becomes an event line.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "replay/Options.h"
#include "replay/Transcript.h"
#include "webengine/qov_web_engine.h"

namespace replay {

class Replayer {
  public:
    Replayer(const Options& options, std::ostream& events);
    ~Replayer();
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    void play(const std::vector<Record>& records);

    const std::string& toServer() const { return toServer_; }
    const std::string& toClient() const { return toClient_; }
    // Bytes the engine would not take although it was pumped in between.
    uint64_t refusedBytes() const { return refused_; }

  private:
    enum class Side { Client, Server };
    struct Verdict {
        uint32_t token;
        uint32_t type;  // 0 scan, 1 URL, 2 address
        bool clean;
        size_t issuedAt;  // index of the record being fed when it was asked for
    };

    static bool onIPLookup(void* self, uint32_t token, const char* address);
    static bool onURLLookup(void* self, uint32_t token, const char* url, bool viaProxy);
    static bool onScan(void* self, uint32_t token, const char* data, uint64_t length,
                       const char* url);
    static bool onBlock(void* self, const ScanResults* results, const char* site,
                        const char* referrer);
    static size_t onTranslate(void* self, char* buffer, size_t size, const char* languages,
                              const char* key);

    void registerCallbacks();
    void feed(Side side, std::string_view bytes);
    void pump();
    bool drain(Side side);
    bool deliverDue(size_t beforeRecord);
    void event(std::string_view line);
    template <class F>
    auto guarded(F call) -> decltype(call());

    struct EngineDeleter {
        void operator()(void* engine) const;
    };

    const Options& options_;
    std::ostream& events_;
    std::unique_ptr<void, EngineDeleter> engine_;
    std::deque<Verdict> pending_;
    size_t current_ = 0;
    std::string toServer_, toClient_;
    uint64_t fed_ = 0;
    uint64_t refused_ = 0;
};

// `text` for an events.log field: backslash doubled, control bytes and bytes above
// 126 as \xHH, so that one event is always one line.
std::string escapeField(std::string_view text);

}  // namespace replay
