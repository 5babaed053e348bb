// What one engine holds when its peers misbehave, and what interim responses
// cost: three hostile scenarios fed up to 1 GiB each with resident memory sampled
// as they go (pipelined GETs a server never answers, a body behind a URL verdict
// that never comes, responses held for content scans that never finish), and
// 10k/20k/40k interim responses arriving while a verdict is pending (time must
// grow linearly: at most 2.2 times per doubling, else the program fails).
//
// Each scenario runs twice: fed only while the engine says it needs input (as
// the daemon feeds) and fed blindly to 1 GiB (a caller that ignores it).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "webengine/qov_web_engine.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr size_t kPiece = 64 * 1024;

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Engine {
    void* engine = newQOVWebEngine();
    std::vector<uint32_t> urlTokens;
    bool answerUrls = true;
    std::vector<char> sink = std::vector<char>(kPiece);

    explicit Engine(bool answer, bool scans) : answerUrls(answer) {
        QOVsetAddress(engine, "198.51.100.10");
        QOVregisterLYRUrlCallback(engine, &Engine::onUrl, this);
        if (scans) QOVregisterScanCallback(engine, &Engine::onScan, this, 0);
    }
    ~Engine() { deleteQOVWebEngine(engine); }

    static bool onUrl(void* context, uint32_t token, const char*, bool) {
        static_cast<Engine*>(context)->urlTokens.push_back(token);
        return true;
    }
    static bool onScan(void*, uint32_t, const char*, uint64_t, const char*) { return true; }

    void pump() {
        if (answerUrls) {
            for (uint32_t token : urlTokens) {
                ScanResults clean{};
                clean.clean = true;
                QOVscan_result(engine, token, &clean);
            }
            urlTokens.clear();
        }
        while (size_t n = QOVserverBytesAvailable(engine))
            if (QOVserverOutput(engine, sink.data(), std::min(n, sink.size())) == 0) break;
        while (size_t n = QOVclientBytesAvailable(engine))
            if (QOVclientOutput(engine, sink.data(), std::min(n, sink.size())) == 0) break;
    }
    bool ended() const { return QOVclientIsEos(engine) && QOVserverIsEos(engine); }
};

std::string repeatTo(const std::string& unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
}

const std::string kBrowserGet =
    "GET /assets/app/main.bundle.js?v=20240611 HTTP/1.1\r\nHost: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate\r\nReferer: http://www.example.test/index.html\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; consent=yes\r\n"
    "Connection: keep-alive\r\n\r\n";

struct Scenario {
    const char* name;
    bool answerUrls;
    bool scans;
    std::string clientFirst;  // sent before the fed side starts
    bool feedClient;          // which side is fed up to 1 GiB
    std::string serverHead;   // sent first on the server side
    std::string unit;         // what is fed, repeated
};

void run(const Scenario& s, bool obey) {
    Engine e(s.answerUrls, s.scans);
    const double before = residentMiB();
    if (!s.clientFirst.empty()) {
        QOVclientInput(e.engine, s.clientFirst.data(), s.clientFirst.size());
        e.pump();
    }
    if (!s.serverHead.empty()) {
        QOVserverInput(e.engine, s.serverHead.data(), s.serverHead.size());
        e.pump();
    }
    const std::string piece = repeatTo(s.unit, kPiece);
    uint64_t fed = 0, stoppedAt = 0, endedAt = 0;
    double peak = residentMiB();
    std::vector<std::pair<uint64_t, double>> samples;
    while (fed < kGiB) {
        const bool needs =
            s.feedClient ? QOVclientNeedsInput(e.engine) : QOVserverNeedsInput(e.engine);
        if (!needs && stoppedAt == 0) stoppedAt = fed;
        if (!needs && obey) break;
        if (e.ended() && endedAt == 0) endedAt = fed;
        s.feedClient ? QOVclientInput(e.engine, piece.data(), piece.size())
                     : QOVserverInput(e.engine, piece.data(), piece.size());
        fed += piece.size();
        e.pump();
        if (fed % (kGiB / 16) == 0 || fed == piece.size() * 64) {
            double rss = residentMiB();
            samples.push_back({fed, rss});
            peak = std::max(peak, rss);
        }
    }
    peak = std::max(peak, residentMiB());
    std::printf(
        "%-34s %-8s fed %7.1f MiB, needs-input off at %6.2f MiB, ended at %s, "
        "resident %.1f -> peak %.1f MiB (+%.1f)\n",
        s.name, obey ? "obeying" : "blind", double(fed) / (1 << 20), double(stoppedAt) / (1 << 20),
        endedAt ? (std::to_string(endedAt >> 20) + " MiB").c_str() : "never", before, peak,
        peak - before);
    if (!obey) {
        std::printf("    samples (fed MiB: resident MiB):");
        for (auto& [at, rss] : samples)
            std::printf(" %llu:%.1f", (unsigned long long)(at >> 20), rss);
        std::printf("\n");
    }
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Interim responses arriving while the URL verdict is pending, then the final
// response and the verdict; 1460-byte pieces.
double interimSeconds(int count) {
    Engine e(false, false);
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    QOVclientInput(e.engine, get.data(), get.size());
    e.pump();
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += "HTTP/1.1 103 Early Hints\r\n\r\n";
    bytes += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Processor time of this process: on a shared machine the wall clock also
    // counts the time spent waiting for a processor.
    const double start = cpuSeconds();
    for (size_t pos = 0; pos < bytes.size(); pos += 1460) {
        QOVserverInput(e.engine, bytes.data() + pos, std::min<size_t>(1460, bytes.size() - pos));
        e.pump();
    }
    e.answerUrls = true;
    e.pump();
    return cpuSeconds() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::string get = "GET /a HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    const std::string oneMiBResponse =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        "1048576\r\n\r\n" +
        std::string(1 << 20, 'x');
    const Scenario scenarios[] = {
        {"pipelined GETs, never answered", true, false, "", true, "", kBrowserGet},
        {"1 GiB body, URL verdict never comes", false, false, get, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", std::string(4096, 'b')},
        {"responses held for unanswered scans", true, true, repeatTo(get, 1200 * get.size()), false,
         "", oneMiBResponse},
    };
    std::printf("resident memory at start: %.1f MiB\n", residentMiB());
    for (const Scenario& s : scenarios) {
        run(s, true);
        run(s, false);
    }

    std::vector<double> t[3];
    const int counts[3] = {10000, 20000, 40000};
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 3; ++i) t[i].push_back(interimSeconds(counts[i]));
    double m[3];
    for (int i = 0; i < 3; ++i) m[i] = median(t[i]);
    std::printf(
        "interim responses while a verdict is pending (processor time, median of 5): 10k %.4f s, "
        "20k %.4f s (x%.2f), 40k %.4f s (x%.2f)\n",
        m[0], m[1], m[1] / m[0], m[2], m[2] / m[1]);
    if (m[1] / m[0] > 2.2 || m[2] / m[1] > 2.2) {
        std::printf("FAIL: interim responses do not cost the same each\n");
        return 1;
    }
    return 0;
}
