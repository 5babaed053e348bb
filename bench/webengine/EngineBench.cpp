// One engine relaying HTTP with clean verdicts answered at once, beside baselines
// run in the same process. First a summary, medians of several runs:
//   - bodies in 1460-byte and 64 KiB pieces (Content-Length, chunked, read until
//     close) beside memcpy of the same pieces into a buffer and out of it again,
//     the least a relay that filters must do;
//   - 10,000 pipelined browser-sized GETs and their responses in 1460-byte pieces
//     beside libhttp-parser parsing the same bytes in the same pieces;
//   - heap allocations per exchange and per body piece, counted by the operator
//     new of this program, and the heap one idle engine holds;
//   - the size check: a body held for a content scan (1, 2, 4 MiB) and a streamed
//     body (64, 128, 256 MiB) must cost time linear in their size (the program
//     fails when a doubling costs more than 2.2 times, best of 7 runs of
//     processor time).
// Then the Google Benchmark runs; given --benchmark_filter, only those chosen run.
// With --profile=CASE only one fixed run of that case is made, in profileCase(), for
// counting instructions under callgrind (--toggle-collect=*profileCase*); it prints
// the pieces or exchanges the run made, to divide by. With --size-check only the
// size check runs.
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "services/log/Logger.h"
#include "webengine/base/ObjectPool.h"
#include "webengine/qov_web_engine.h"

// Every heap allocation of the process passes here, so the engine's are counted
// without touching it. The program has one thread that allocates while counting.
namespace {
uint64_t g_allocations = 0;
// Live bytes are followed only while the idle engine is measured: asking the
// allocator for sizes would otherwise weigh on the engine's timed runs.
bool g_trackBytes = false;
int64_t g_liveBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    ++g_allocations;
    if (g_trackBytes) g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    void* p =
        std::aligned_alloc(static_cast<size_t>(align), (size + static_cast<size_t>(align) - 1) &
                                                           ~(static_cast<size_t>(align) - 1));
    if (p == nullptr) throw std::bad_alloc();
    ++g_allocations;
    if (g_trackBytes) g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    if (g_trackBytes) g_liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}

namespace {

constexpr size_t kBody = 64 * 1024;
constexpr int kExchanges = 100;
constexpr size_t kWirePiece = 1460;

// A sink the size of the largest piece, aligned as a socket buffer would be.
struct Sink {
    static constexpr size_t kSize = 1 << 16;
    char* data = static_cast<char*>(std::aligned_alloc(64, kSize));
    Sink() { std::memset(data, 0, kSize); }
    ~Sink() { std::free(data); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
};

struct Relay {
    void* engine = newQOVWebEngine();
    std::vector<uint32_t> pending;
    Sink sink;
    size_t toClient = 0;
    size_t toServer = 0;

    explicit Relay(uint64_t scanMaximum = 0) {
        pending.reserve(1024);
        QOVsetAddress(engine, "198.51.100.10");
        QOVregisterLYRUrlCallback(engine, &Relay::onUrl, this);
        if (scanMaximum != 0) QOVregisterScanCallback(engine, &Relay::onScan, this, scanMaximum);
    }
    ~Relay() { deleteQOVWebEngine(engine); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    static bool onUrl(void* context, uint32_t token, const char*, bool) {
        static_cast<Relay*>(context)->pending.push_back(token);
        return true;
    }
    static bool onScan(void* context, uint32_t token, const char*, uint64_t, const char*) {
        static_cast<Relay*>(context)->pending.push_back(token);
        return true;
    }

    void pump() {
        for (size_t i = 0; i < pending.size(); ++i) {
            ScanResults clean{};
            clean.clean = true;
            QOVscan_result(engine, pending[i], &clean);
        }
        pending.clear();
        while (size_t n = QOVserverBytesAvailable(engine))
            toServer += QOVserverOutput(engine, sink.data, std::min(n, Sink::kSize));
        while (size_t n = QOVclientBytesAvailable(engine))
            toClient += QOVclientOutput(engine, sink.data, std::min(n, Sink::kSize));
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

std::string lengthResponse(size_t body = kBody) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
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

const std::string kUntilCloseHead = "HTTP/1.0 200 OK\r\n\r\n";

// What a desktop browser sends for a page's resource: about 700 bytes.
std::string browserGet(int i) {
    char path[64];
    std::snprintf(path, sizeof path, "/static/app/%06d/bundle.js", i);
    return std::string("GET ") + path +
           " HTTP/1.1\r\n"
           "Host: www.example.test\r\n"
           "Connection: keep-alive\r\n"
           "sec-ch-ua: \"Chromium\";v=\"118\", \"Not=A?Brand\";v=\"99\"\r\n"
           "sec-ch-ua-mobile: ?0\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/118.0.0.0 Safari/537.36\r\n"
           "sec-ch-ua-platform: \"Linux\"\r\n"
           "Accept: */*\r\n"
           "Sec-Fetch-Site: same-origin\r\n"
           "Sec-Fetch-Mode: no-cors\r\n"
           "Sec-Fetch-Dest: script\r\n"
           "Referer: https://www.example.test/index.html\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
           "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; prefs=theme%3Ddark%26lang%3Den; "
           "tracking=0123456789abcdef0123456789abcdef\r\n"
           "\r\n";
}

const std::string kSmallResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 2\r\n\r\nok";

constexpr int kPipelined = 10000;

struct Pipeline {
    std::string requests, responses;
    size_t requestSize = 0;
    Pipeline() {
        for (int i = 0; i < kPipelined; ++i) requests += browserGet(i);
        requestSize = browserGet(0).size();
        for (int i = 0; i < kPipelined; ++i) responses += kSmallResponse;
    }
};

const Pipeline& pipeline() {
    static const Pipeline p;
    return p;
}

// Requests go in 1460-byte pieces while the engine takes client input; the server
// answers, in 1460-byte pieces, the requests it has received so far.
bool runPipelined(Relay& relay) {
    const Pipeline& p = pipeline();
    size_t rpos = 0, spos = 0;
    while (rpos < p.requests.size() || spos < p.responses.size()) {
        bool moved = false;
        if (rpos < p.requests.size() && QOVclientNeedsInput(relay.engine)) {
            size_t n = QOVclientInput(relay.engine, p.requests.data() + rpos,
                                      std::min(kWirePiece, p.requests.size() - rpos));
            rpos += n;
            moved = moved || n > 0;
            relay.pump();
        }
        size_t answerable = relay.toServer / p.requestSize * kSmallResponse.size();
        if (spos < answerable) {
            size_t n = QOVserverInput(relay.engine, p.responses.data() + spos,
                                      std::min(kWirePiece, answerable - spos));
            spos += n;
            moved = moved || n > 0;
            relay.pump();
        }
        if (!moved) return false;
    }
    return relay.toClient == p.responses.size() && relay.toServer == p.requests.size();
}

// The least a filtering relay does with each piece: copy it in, copy it out.
struct CopyInOut {
    Sink staging, out;
    void operator()(const std::string& bytes, size_t piece) {
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            size_t n = std::min(piece, bytes.size() - pos);
            std::memcpy(staging.data, bytes.data() + pos, n);
            benchmark::ClobberMemory();
            std::memcpy(out.data, staging.data, n);
            benchmark::ClobberMemory();
        }
    }
};

struct ParserCounts {
    uint64_t messages = 0, fields = 0;
};

int onMessageComplete(http_parser* parser) {
    ++static_cast<ParserCounts*>(parser->data)->messages;
    return 0;
}
int onField(http_parser* parser, const char*, size_t) {
    ++static_cast<ParserCounts*>(parser->data)->fields;
    return 0;
}
int onData(http_parser*, const char* at, size_t length) {
    benchmark::DoNotOptimize(at + length);
    return 0;
}

// libhttp-parser reading both directions of the pipelined run in the same pieces.
bool parsePipelined() {
    const Pipeline& p = pipeline();
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onData;
    settings.on_header_field = onField;
    settings.on_header_value = onData;
    settings.on_body = onData;
    settings.on_message_complete = onMessageComplete;
    ParserCounts requests, responses;
    http_parser request, response;
    http_parser_init(&request, HTTP_REQUEST);
    http_parser_init(&response, HTTP_RESPONSE);
    request.data = &requests;
    response.data = &responses;
    for (size_t pos = 0; pos < p.requests.size(); pos += kWirePiece) {
        size_t n = std::min(kWirePiece, p.requests.size() - pos);
        if (http_parser_execute(&request, &settings, p.requests.data() + pos, n) != n) return false;
    }
    for (size_t pos = 0; pos < p.responses.size(); pos += kWirePiece) {
        size_t n = std::min(kWirePiece, p.responses.size() - pos);
        if (http_parser_execute(&response, &settings, p.responses.data() + pos, n) != n)
            return false;
    }
    return requests.messages == kPipelined && responses.messages == kPipelined;
}

double seconds(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this thread: on a shared machine the wall clock also counts the
// time spent waiting for a processor, which says nothing of how the cost grows.
double cpuSeconds(const std::function<void()>& run) {
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    const double start = now();
    run();
    return now() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr int kRuns = 7;
bool g_lost = false;

// Keep-alive exchanges of one response, repeated so that a run lasts long enough.
constexpr int kRepeat = 8;

void keepAliveRun(const std::string& response, size_t piece) {
    for (int r = 0; r < kRepeat; ++r) {
        Relay relay;
        for (int i = 0; i < kExchanges; ++i) {
            relay.client(kRequest);
            relay.server(response, piece);
        }
        if (relay.toClient != kExchanges * response.size()) g_lost = true;
    }
}

void untilCloseRun(const std::string& response, size_t piece) {
    for (int r = 0; r < kRepeat; ++r) {
        Relay relay;
        relay.client(kRequest);
        relay.server(response, piece);
        QOVserverEos(relay.engine);
        relay.pump();
        if (relay.toClient != response.size()) g_lost = true;
    }
}

struct Row {
    const char* name;
    double engine, baseline;  // bytes or exchanges per second
    const char* unit;
    const char* baselineName;
};

void printRow(const Row& row) {
    std::printf("| %-44s | %8.2f %-5s | %-34s %8.2f %-5s | %5.3f |\n", row.name, row.engine,
                row.unit, row.baselineName, row.baseline, row.unit, row.engine / row.baseline);
}

Row bodyRow(const char* name, const std::string& response, size_t piece, bool untilClose) {
    std::vector<double> engine, baseline;
    CopyInOut copy;
    const double bytes = double(kRepeat) * (untilClose ? 1 : kExchanges) * double(response.size());
    for (int run = 0; run < kRuns; ++run) {
        engine.push_back(seconds([&] {
            if (untilClose)
                untilCloseRun(response, piece);
            else
                keepAliveRun(response, piece);
        }));
        baseline.push_back(seconds([&] {
            for (int r = 0; r < kRepeat; ++r)
                for (int i = 0; i < (untilClose ? 1 : kExchanges); ++i) copy(response, piece);
        }));
    }
    return {name, bytes / median(engine) / 1e9, bytes / median(baseline) / 1e9, "GB/s",
            "memcpy in + out, same pieces"};
}

Row pipelinedRow() {
    std::vector<double> engine, baseline;
    for (int run = 0; run < kRuns; ++run) {
        engine.push_back(seconds([&] {
            Relay relay;
            if (!runPipelined(relay)) g_lost = true;
        }));
        baseline.push_back(seconds([&] {
            if (!parsePipelined()) g_lost = true;
        }));
    }
    return {"10,000 pipelined 700-byte GETs, 1460 pieces", kPipelined / median(engine) / 1e3,
            kPipelined / median(baseline) / 1e3, "k/s", "libhttp-parser, same bytes, pieces"};
}

// Allocations per body piece once the body flows: the pieces after the first
// (which carries the header block) and before the last (which ends the exchange).
double allocationsPerBodyPiece(const std::string& response, bool untilClose) {
    Relay relay;
    relay.client(kRequest);
    relay.server(response, kWirePiece);  // a first exchange: everything is set up
    if (!untilClose) relay.client(kRequest);
    const size_t pieces = response.size() / kWirePiece;
    QOVserverInput(relay.engine, response.data(), kWirePiece);
    relay.pump();
    uint64_t before = g_allocations;
    for (size_t i = 1; i + 1 < pieces; ++i) {
        QOVserverInput(relay.engine, response.data() + i * kWirePiece, kWirePiece);
        relay.pump();
    }
    return double(g_allocations - before) / double(pieces - 2);
}

double allocationsPerExchange() {
    Relay relay;
    uint64_t before = g_allocations;
    if (!runPipelined(relay)) g_lost = true;
    return double(g_allocations - before) / kPipelined;
}

// The engine's small objects come from free lists that outlive it: bytes those
// lists hold count as live for the allocator but belong to no engine, so the
// change in what they hold is taken off. Blocks the engine takes from the lists
// count as held by the engine (the lists hold less).
int64_t engineHeld(int64_t before, int64_t keptBefore) {
    const int64_t kept = static_cast<int64_t>(QOV::ObjectPool::keptBytes());
    return g_liveBytes - before - (kept - keptBefore);
}

void idleMemory() {
    g_trackBytes = true;
    int64_t before = g_liveBytes;
    const int64_t keptBefore = static_cast<int64_t>(QOV::ObjectPool::keptBytes());
    uint64_t allocations = g_allocations;
    {
        Relay relay;
        // The relay's token list is the relay's, not the engine's.
        const int64_t own = static_cast<int64_t>(malloc_usable_size(relay.pending.data()));
        int64_t fresh = engineHeld(before, keptBefore) - own;
        uint64_t freshAllocations = g_allocations - allocations - 1;
        relay.client(kRequest);
        relay.server(lengthResponse(), kWirePiece);
        int64_t afterExchange = engineHeld(before, keptBefore) - own;
        std::printf(
            "heap held by one idle engine: new %lld bytes in %llu allocations from the "
            "allocator (more from the free lists); after one keep-alive exchange %lld bytes\n",
            static_cast<long long>(fresh), static_cast<unsigned long long>(freshAllocations),
            static_cast<long long>(afterExchange));
    }
    g_trackBytes = false;
}

constexpr int kSizeRepeat = 8;

bool sizeCheck() {
    bool ok = true;
    // The responses are made before the clock starts: only the relay is timed.
    // Each run relays its response kSizeRepeat times, so that even the smallest
    // lasts long enough to time.
    auto check = [&](const char* what, const std::function<std::string(int)>& make,
                     const std::function<void(const std::string&)>& run) {
        double t[3];
        for (int k = 0; k < 3; ++k) {
            const std::string response = make(1 << k);
            // The best of several runs: other work on the machine only adds time,
            // and a doubling is judged on what the relay itself costs.
            t[k] = 1e9;
            for (int r = 0; r < 7; ++r) t[k] = std::min(t[k], cpuSeconds([&] { run(response); }));
        }
        std::printf("%s (processor time): 1x %.4f s, 2x %.4f s (%.2f), 4x %.4f s (%.2f)\n", what,
                    t[0], t[1], t[1] / t[0], t[2], t[2] / t[0]);
        if (t[1] / t[0] > 2.2 || t[2] / t[1] > 2.2) ok = false;
    };
    check(
        "held for a content scan, Content-Length body 1/2/4 MiB, 1460 pieces, 8 times",
        [](int times) { return lengthResponse(size_t(times) << 20); },
        [](const std::string& response) {
            for (int r = 0; r < kSizeRepeat; ++r) {
                Relay relay(size_t{64} << 20);
                relay.client(kRequest);
                relay.server(response, kWirePiece);
                if (relay.toClient != response.size()) g_lost = true;
            }
        });
    check(
        "streamed, chunked body 64/128/256 MiB, 1460 pieces",
        [](int times) { return chunkedResponse(size_t(times) << 26); },
        [](const std::string& response) {
            Relay relay;
            relay.client(kRequest);
            relay.server(response, kWirePiece);
            if (relay.toClient != response.size()) g_lost = true;
        });
    return ok;
}

int summary() {
    const std::string length = lengthResponse(), chunked = chunkedResponse(kBody);
    const std::string untilClose = kUntilCloseHead + std::string(kExchanges * kBody, 'z');
    std::printf("| %-44s | %-14s | %-49s | %-5s |\n", "case (median of 7)", "engine", "baseline",
                "ratio");
    printRow(bodyRow("Content-Length 64 KiB bodies, 1460 pieces", length, kWirePiece, false));
    printRow(bodyRow("chunked 64 KiB bodies, 1460 pieces", chunked, kWirePiece, false));
    printRow(bodyRow("read-until-close 6.4 MB body, 1460 pieces", untilClose, kWirePiece, true));
    printRow(bodyRow("Content-Length 64 KiB bodies, 64 KiB pieces", length, kBody, false));
    printRow(pipelinedRow());
    std::printf(
        "heap allocations: %.2f per pipelined exchange; per body piece: Content-Length "
        "%.2f, chunked %.2f, read-until-close %.2f\n",
        allocationsPerExchange(), allocationsPerBodyPiece(length, false),
        allocationsPerBodyPiece(chunked, false), allocationsPerBodyPiece(untilClose, true));
    idleMemory();
    const bool linear = sizeCheck();
    if (g_lost) {
        std::printf("bytes lost: a run did not deliver everything\n");
        return 1;
    }
    if (!linear) std::printf("time grows faster than the size (above 2.2 per doubling)\n");
    return linear ? 0 : 1;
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

// A Content-Length body of range(0) MiB held whole for a content scan.
void BM_EngineHeldForScan(benchmark::State& state) {
    const std::string response = lengthResponse(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        Relay relay(size_t{64} << 20);
        relay.client(kRequest);
        relay.server(response, kWirePiece);
        if (relay.toClient != response.size()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * response.size());
}

void BM_EnginePipelinedGets(benchmark::State& state) {
    for (auto _ : state) {
        Relay relay;
        if (!runPipelined(relay)) state.SkipWithError("bytes lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPipelined);
}

void BM_HttpParserPipelinedGets(benchmark::State& state) {
    for (auto _ : state)
        if (!parsePipelined()) state.SkipWithError("parse failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPipelined);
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
BENCHMARK(BM_EngineHeldForScan)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_EnginePipelinedGets);
BENCHMARK(BM_HttpParserPipelinedGets);
BENCHMARK(BM_EngineClientHelloDecision);

}  // namespace

// One fixed run of a summary case; answers the pieces (or exchanges) it made.
[[gnu::noinline]] size_t profileCase(const std::string& which, const std::string& response) {
    if (which == "pipelined") {
        Relay relay;
        if (!runPipelined(relay)) g_lost = true;
        return kPipelined;
    }
    const size_t piece = which == "length64k" ? kBody : kWirePiece;
    if (which == "close") {
        untilCloseRun(response, piece);
        return kRepeat * ((response.size() + piece - 1) / piece);
    }
    keepAliveRun(response, piece);
    return size_t{kRepeat} * kExchanges * ((response.size() + piece - 1) / piece);
}

int profile(const std::string& which) {
    std::string response;
    if (which == "length" || which == "length64k")
        response = lengthResponse();
    else if (which == "chunked")
        response = chunkedResponse(kBody);
    else if (which == "close")
        response = kUntilCloseHead + std::string(kExchanges * kBody, 'z');
    else if (which != "pipelined") {
        std::fprintf(stderr, "--profile=length|chunked|close|length64k|pipelined\n");
        return 2;
    }
    if (which == "pipelined") pipeline();
    const size_t count = profileCase(which, response);
    std::printf("%s: %zu %s\n", which.c_str(), count,
                which == "pipelined" ? "exchanges" : "pieces");
    return g_lost ? 1 : 0;
}

int main(int argc, char** argv) {
    // The daemon's default threshold: each engine's closing statistics line is a
    // debug message, which the daemon drops instead of writing one per connection.
    zelmorlogger_set_threshold(ZELMOR_LEVEL_NOTICE);
    if (argc == 2 && std::strncmp(argv[1], "--profile=", 10) == 0) return profile(argv[1] + 10);
    if (argc == 2 && std::strcmp(argv[1], "--size-check") == 0)
        return sizeCheck() && !g_lost ? 0 : 1;
    // With a filter only the chosen Google Benchmark runs are made (for profiling).
    bool filtered = false;
    for (int i = 1; i < argc; ++i)
        filtered = filtered || std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    benchmark::Initialize(&argc, argv);
    const int status = filtered ? 0 : summary();
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
