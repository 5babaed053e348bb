// One engine relaying HTTP with clean verdicts answered at once, beside memcpy of
// the same bytes in the same pieces: keep-alive exchanges with length-framed and
// chunked 64 KiB bodies, a body read until close, pipelined small GETs, and the
// chain decision for a real 517-byte ClientHello. Before the runs it checks that
// a chunked body's cost grows linearly (64 MiB at most 2.2 times 32 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "webengine/qov_web_engine.h"

namespace {

constexpr size_t kBody = 64 * 1024;
constexpr int kExchanges = 100;

struct Relay {
    void* engine = newQOVWebEngine();
    std::vector<uint32_t> pending;
    std::vector<char> sink = std::vector<char>(1 << 16);
    size_t toClient = 0;

    Relay() {
        QOVsetAddress(engine, "198.51.100.10");
        QOVregisterLYRUrlCallback(engine, &Relay::onUrl, this);
    }
    ~Relay() { deleteQOVWebEngine(engine); }

    static bool onUrl(void* context, uint32_t token, const char*, bool) {
        static_cast<Relay*>(context)->pending.push_back(token);
        return true;
    }

    void pump() {
        for (uint32_t token : pending) {
            ScanResults clean{};
            clean.clean = true;
            QOVscan_result(engine, token, &clean);
        }
        pending.clear();
        while (size_t n = QOVserverBytesAvailable(engine))
            QOVserverOutput(engine, sink.data(), std::min(n, sink.size()));
        while (size_t n = QOVclientBytesAvailable(engine))
            toClient += QOVclientOutput(engine, sink.data(), std::min(n, sink.size()));
    }

    void client(const std::string& bytes) {
        QOVclientInput(engine, bytes.data(), bytes.size());
        pump();
    }

    void server(const std::string& bytes, size_t piece) {
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            QOVserverInput(engine, bytes.data() + pos, std::min(piece, bytes.size() - pos));
            pump();
        }
    }
};

const std::string kRequest = "GET /file HTTP/1.1\r\nHost: www.example.test\r\nAccept: */*\r\n\r\n";

std::string lengthResponse() {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'x');
}

std::string chunkedBody(size_t total, size_t chunk) {
    std::string body;
    char size[32];
    for (size_t done = 0; done < total; done += chunk) {
        size_t n = std::min(chunk, total - done);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        body += size;
        body.append(n, 'y');
        body += "\r\n";
    }
    return body + "0\r\n\r\n";
}

std::string chunkedResponse(size_t total) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(total, 8192);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const std::string source = lengthResponse();
    std::vector<char> dest(source.size());
    for (auto _ : state) {
        for (int i = 0; i < kExchanges; ++i)
            for (size_t pos = 0; pos < source.size(); pos += piece)
                std::memcpy(dest.data() + pos, source.data() + pos,
                            std::min(piece, source.size() - pos));
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExchanges * source.size());
}

void keepAlive(benchmark::State& state, const std::string& response) {
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Relay relay;
        for (int i = 0; i < kExchanges; ++i) {
            relay.client(kRequest);
            relay.server(response, piece);
        }
        if (relay.toClient != kExchanges * response.size()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExchanges *
                            response.size());
}

void BM_EngineLength(benchmark::State& state) {
    keepAlive(state, lengthResponse());
}
void BM_EngineChunked(benchmark::State& state) {
    keepAlive(state, chunkedResponse(kBody));
}

void BM_EngineUntilClose(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const std::string response = "HTTP/1.0 200 OK\r\n\r\n" + std::string(kExchanges * kBody, 'z');
    for (auto _ : state) {
        Relay relay;
        relay.client(kRequest);
        relay.server(response, piece);
        QOVserverEos(relay.engine);
        relay.pump();
        if (relay.toClient != response.size()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * response.size());
}

void BM_EnginePipelinedGets(benchmark::State& state) {
    constexpr int kRequests = 10000;
    std::string requests, responses;
    for (int i = 0; i < kRequests; ++i) {
        requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
        responses += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
    for (auto _ : state) {
        Relay relay;
        relay.client(requests);
        relay.server(responses, 1460);
        if (relay.toClient != responses.size()) state.SkipWithError("bytes lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRequests);
}

std::string clientHello() {
    std::ifstream in(ZELMOR_SOURCE_DIR "/tests/webengine/fixtures/tls-sni-curl-nginx.transcript",
                     std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t lf = text.find('\n');
    if (text.compare(0, 2, "C ") != 0 || lf == std::string::npos) return {};
    size_t n = std::stoul(text.substr(2, lf - 2));
    return text.substr(lf + 1, n);
}

void BM_EngineClientHelloDecision(benchmark::State& state) {
    const std::string hello = clientHello();
    if (hello.size() != 517) {
        state.SkipWithError("no 517-byte ClientHello in the fixture");
        return;
    }
    for (auto _ : state) {
        Relay relay;
        relay.client(hello);
        benchmark::DoNotOptimize(relay.pending.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Memcpy)->Arg(1460)->Arg(kBody);
BENCHMARK(BM_EngineLength)->Arg(1460)->Arg(kBody);
BENCHMARK(BM_EngineChunked)->Arg(1460)->Arg(kBody);
BENCHMARK(BM_EngineUntilClose)->Arg(1460)->Arg(kBody);
BENCHMARK(BM_EnginePipelinedGets);
BENCHMARK(BM_EngineClientHelloDecision);

// Best of several runs in 1460-byte pieces, the size a relay reads from the network.
double chunkedSeconds(size_t mib) {
    const std::string response = chunkedResponse(mib << 20);
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        Relay relay;
        relay.client(kRequest);
        relay.server(response, 1460);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (relay.toClient != response.size()) return -1;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const double t32 = chunkedSeconds(32), t64 = chunkedSeconds(64);
    if (t32 <= 0 || t64 <= 0) {
        std::printf("chunked body: bytes lost\n");
        return 1;
    }
    std::printf("chunked body: 32 MiB %.3f s, 64 MiB %.3f s, ratio %.2f (at most 2.2)\n", t32, t64,
                t64 / t32);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return t64 / t32 <= 2.2 ? 0 : 1;
}
