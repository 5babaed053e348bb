// The engine's one rule, checked from outside: mutated transcripts of a
// connection go through one engine whose every lookup and scan is answered clean,
// and whatever reached the server is read by a strict request reader of its own
// (not the engine's parser). Every request that reader finds must have had a
// lookup of its URL as a server acts on it, in order; a request without one aborts.
//
// Input: one byte choosing the piece size and which callbacks are registered,
// then a transcript ("C <n>\n" + bytes, "S <n>\n" + bytes, "CE\n", "SE\n").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TranscriptPlay.h"
#include "replay/StrictRequests.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/qov_web_engine.h"

namespace {

const char* const kAddress = "198.51.100.10";

struct Driver {
    void* engine = newQOVWebEngine();
    std::vector<uint32_t> pending;
    std::vector<std::string> urls;
    std::string toServer, toClient;

    ~Driver() { deleteQOVWebEngine(engine); }

    static bool onIP(void* c, uint32_t t, const char*) {
        static_cast<Driver*>(c)->pending.push_back(t);
        return true;
    }
    static bool onURL(void* c, uint32_t t, const char* url, bool) {
        auto* d = static_cast<Driver*>(c);
        d->urls.emplace_back(url);
        d->pending.push_back(t);
        return true;
    }
    static bool onScan(void* c, uint32_t t, const char*, uint64_t, const char*) {
        static_cast<Driver*>(c)->pending.push_back(t);
        return true;
    }
    static size_t onTranslate(void*, char* buffer, size_t size, const char*, const char* key) {
        size_t n = std::min(size, std::strlen(key));
        std::memcpy(buffer, key, n);
        return n;
    }

    void pump() {
        char buf[4096];
        for (int round = 0; round < 256; ++round) {
            bool moved = false;
            std::vector<uint32_t> tokens;
            tokens.swap(pending);
            for (uint32_t t : tokens) {
                ScanResults clean{};
                clean.clean = true;
                QOVscan_result(engine, t, &clean);
                moved = true;
            }
            while (size_t n = QOVserverBytesAvailable(engine)) {
                size_t got = QOVserverOutput(engine, buf, std::min(n, sizeof buf));
                if (got == 0) break;
                toServer.append(buf, got);
                moved = true;
            }
            while (size_t n = QOVclientBytesAvailable(engine)) {
                size_t got = QOVclientOutput(engine, buf, std::min(n, sizeof buf));
                if (got == 0) break;
                toClient.append(buf, got);
                moved = true;
            }
            if (!moved) return;
        }
    }

    void feed(bool client, const std::string& bytes, size_t piece) {
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            size_t n = std::min(piece, bytes.size() - pos);
            client ? QOVclientInput(engine, bytes.data() + pos, n)
                   : QOVserverInput(engine, bytes.data() + pos, n);
            pump();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<replay::Record> records;
    if (!fuzzplay::readTranscript(data, size, 1, records)) return 0;

    const uint8_t options = data[0];
    static const size_t kPieces[] = {SIZE_MAX, 5, 61, 1460};
    const size_t piece = kPieces[options & 3];
    Driver d;
    QOVsetAddress(d.engine, kAddress);
    QOVregisterLYRUrlCallback(d.engine, &Driver::onURL, &d);
    QOVregisterTranslateCallback(d.engine, &Driver::onTranslate, &d);
    if (options & 4) QOVregisterLYRIPCallback(d.engine, &Driver::onIP, &d);
    if (options & 8) QOVregisterScanCallback(d.engine, &Driver::onScan, &d, 4096);

    try {
        for (const replay::Record& r : records) {
            fuzzplay::playRecord(r, d, d.engine, piece);
            d.pump();
        }
    } catch (const QOV::WebEngineException&) {
        // Only an unknown token throws, and tokens here are the engine's own.
        std::abort();
    }

    const std::vector<replay::StrictRequest> requests =
        replay::readStrictRequests(d.toServer, kAddress);
    if (const replay::StrictRequest* r = replay::firstRequestNotLookedUp(requests, d.urls)) {
        std::fprintf(stderr, "request without a lookup: %s %s\n", r->method.c_str(),
                     r->target.c_str());
        std::abort();
    }
    return 0;
}
