// Holding a chunked response body for a content scan: the engine takes the body
// in 1460-byte pieces (the daemon asking what it may send after each, as its pump
// does) and hands the whole body to the scan callback. Beside it a memcpy of the
// same bytes; the 4 MiB run (maximum raised to 8 MiB) should cost at most 2.2
// times the 2 MiB one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "webengine/qov_web_engine.h"

namespace {

constexpr size_t kPiece = 1460;
constexpr size_t kChunk = 16384;

struct Scanned {
    uint32_t token = 0;
    uint64_t length = 0;
    bool called = false;
};

bool onScan(void* context, uint32_t token, const char*, uint64_t length, const char*) {
    auto* s = static_cast<Scanned*>(context);
    s->token = token;
    s->length = length;
    s->called = true;
    return true;
}

std::string chunkedResponse(size_t bodySize) {
    std::string r =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    std::string chunk(kChunk, '\0');
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('a' + i % 23);
    char size[32];
    for (size_t left = bodySize; left > 0;) {
        size_t n = left < kChunk ? left : kChunk;
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        r += size;
        r.append(chunk, 0, n);
        r += "\r\n";
        left -= n;
    }
    return r + "0\r\n\r\n";
}

void BM_HoldChunkedBody(benchmark::State& state) {
    const size_t bodySize = static_cast<size_t>(state.range(0));
    const uint64_t maximum = static_cast<uint64_t>(state.range(1));
    const std::string request = "GET /file HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    const std::string answer = chunkedResponse(bodySize);
    std::vector<char> sink(65536);
    for (auto _ : state) {
        state.PauseTiming();
        void* engine = newQOVWebEngine();
        Scanned scanned;
        QOVsetAddress(engine, "198.51.100.10");
        QOVregisterScanCallback(engine, &onScan, &scanned, maximum);
        QOVclientInput(engine, request.data(), request.size());
        while (size_t n = QOVserverBytesAvailable(engine))
            QOVserverOutput(engine, sink.data(), std::min(n, sink.size()));
        state.ResumeTiming();

        for (size_t at = 0; at < answer.size(); at += kPiece) {
            size_t n = std::min(kPiece, answer.size() - at);
            QOVserverInput(engine, answer.data() + at, n);
            benchmark::DoNotOptimize(QOVclientBytesAvailable(engine));
        }

        state.PauseTiming();
        if (!scanned.called || scanned.length != bodySize)
            state.SkipWithError("body not handed to the scan");
        deleteQOVWebEngine(engine);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodySize));
}
BENCHMARK(BM_HoldChunkedBody)
    ->Args({2 << 20, 0})
    ->Args({4 << 20, 8 << 20})
    ->Unit(benchmark::kMillisecond);

void BM_BaselineMemcpy(benchmark::State& state) {
    const size_t bodySize = static_cast<size_t>(state.range(0));
    std::vector<char> from(bodySize, 'x'), to(bodySize);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bodySize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodySize));
}
BENCHMARK(BM_BaselineMemcpy)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
