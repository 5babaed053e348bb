// One engine driven from a transcript of a connection ("C <n>\n" + bytes, "S <n>\n"
// + bytes, "CE\n", "SE\n"), as the daemon drives it: after every record both
// directions are pumped and pending verdicts are answered. The first byte chooses
// the callbacks, the verdicts and the piece size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "TranscriptPlay.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/qov_web_engine.h"

namespace {

// Holds one engine and the tokens it still awaits answers for. The callbacks get this object's
// address as their context, so it must not move or be copied while the engine is in use.
struct Driver {
    void* engine = newQOVWebEngine();
    std::vector<uint32_t> pending;
    uint8_t options = 0;

    ~Driver() { deleteQOVWebEngine(engine); }

    // Only queues the token. The verdict is given later by answer(), outside the callback that
    // asked for it.
    static bool lookup(void* context, uint32_t token) {
        static_cast<Driver*>(context)->pending.push_back(token);
        return true;
    }
    static bool onIP(void* c, uint32_t t, const char*) { return lookup(c, t); }
    static bool onURL(void* c, uint32_t t, const char*, bool) { return lookup(c, t); }
    static bool onScan(void* c, uint32_t t, const char*, uint64_t, const char*) {
        return lookup(c, t);
    }
    static bool onBlock(void*, const ScanResults*, const char*, const char*) { return true; }
    static size_t onTranslate(void*, char* buffer, size_t size, const char*, const char* key) {
        // The copy is cut to the buffer and gets no terminating zero; the returned count alone
        // tells how much was written.
        size_t n = std::min(size, std::strlen(key));
        std::memcpy(buffer, key, n);
        return n;
    }

    void answer() {
        std::vector<uint32_t> tokens;
        // Emptying the queue first lets a callback that runs during QOVscan_result queue new
        // tokens without disturbing this loop; those wait for the next call.
        tokens.swap(pending);
        for (size_t i = 0; i < tokens.size(); ++i) {
            ScanResults results{};
            // With bit 0x40 set, every second token of a batch is blocked: positions 0 and 2 are
            // clean, 1 and 3 are not, so a lone token is clean.
            results.clean = !(options & 0x40) || (i % 2 == 0);
            results.threatName = results.clean ? nullptr : "Fuzz/Block";
            try {
                QOVscan_result(engine, tokens[i], &results);
            } catch (const QOV::WebEngineException&) {
            }
        }
    }

    void pump() {
        char buf[4096];
        // Output can follow from an answer, so rounds repeat until one moves no bytes; the cap
        // ends a run that keeps producing.
        for (int round = 0; round < 64; ++round) {
            bool moved = false;
            try {
                // Bit 0x20 holds all verdicts back until the transcript has been played, so the
                // engine meets later input with its questions still open.
                if (!(options & 0x20)) answer();
                while (size_t n = QOVserverBytesAvailable(engine)) {
                    if (QOVserverOutput(engine, buf, std::min(n, sizeof buf)) == 0) break;
                    moved = true;
                }
                while (size_t n = QOVclientBytesAvailable(engine)) {
                    if (QOVclientOutput(engine, buf, std::min(n, sizeof buf)) == 0) break;
                    moved = true;
                }
            } catch (const QOV::WebEngineException&) {
            }
            if (!moved) return;
        }
    }

    void feed(bool client, const std::string& bytes, size_t piece) {
        // With piece at SIZE_MAX the first step already takes pos past the end, so the record goes
        // in whole. A piece of 0 would never advance.
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            size_t n = std::min(piece, bytes.size() - pos);
            try {
                client ? QOVclientInput(engine, bytes.data() + pos, n)
                       : QOVserverInput(engine, bytes.data() + pos, n);
            } catch (const QOV::WebEngineException&) {
            }
            pump();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<replay::Record> records;
    // Skipping 2 bytes also makes inputs shorter than that fail here, so data[0] and data[1] can
    // be read below.
    if (!fuzzplay::readTranscript(data, size, 2, records)) return 0;

    Driver d;
    d.options = data[0];
    const size_t piece = data[1] == 0 ? SIZE_MAX : data[1];
    QOVsetAddress(d.engine, "198.51.100.10");
    if (d.options & 0x01) QOVregisterLYRIPCallback(d.engine, &Driver::onIP, &d);
    if (d.options & 0x02) QOVregisterLYRUrlCallback(d.engine, &Driver::onURL, &d);
    if (d.options & 0x04) QOVregisterScanCallback(d.engine, &Driver::onScan, &d, 4096);
    if (d.options & 0x08) QOVregisterBlockCallback(d.engine, &Driver::onBlock, &d);
    if (d.options & 0x10) QOVregisterTranslateCallback(d.engine, &Driver::onTranslate, &d);

    for (const replay::Record& r : records) {
        // feed() catches its own exceptions; this one covers the end-of-stream records.
        try {
            fuzzplay::playRecord(r, d, d.engine, piece);
        } catch (const QOV::WebEngineException&) {
        }
        d.pump();
    }
    // Answers what bit 0x20 held back, before the last pump drains what those verdicts release.
    d.answer();
    d.pump();
    (void)QOVclientIsEos(d.engine);
    (void)QOVserverIsEos(d.engine);
    return 0;
}
