// Reputation lookups through the request broker to the reputation stand-in, a separate
// process on a private bus: each lookup is a start call, the stand-in's notice and a
// result fetch. Beside it, in the same run, the baseline: one distributed-objects call
// round trip to the same stand-in (what bench_ipc measures). Meanwhile a 1 ms repeating
// timer runs on the broker's loop and its worst lateness is reported: the broker must
// never hold the loop. Then public pages as the web-protection daemon asks for them (a
// lookup, then a scan, per page) with the scan stand-in too: the most pages per second
// the services and the bus allow, whatever relays them.
//
// Counters: "median_us" (one round trip or one lookup alone), "lookups_per_s" (with a
// window of lookups in flight), "late_worst_us" and "late_p99_us" (the timer),
// "pages_per_s" (a window of pages in flight). The last lines give the ratios.
// --policy-bus runs the bus with the product's policy file, as the system bus has it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "support/PrivateBus.h"
#include "support/StandinProcess.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {

struct Counter : webd::QOVFilterRequestBrokerDelegateProtocol {
    void filterRequestBrokerDidReceiveScanResult(webd::FilterRequestBroker&, const Value&,
                                                 const std::string&) override {
        ++answered;
    }
    void filterRequestBrokerDidReceiveLYRResult(webd::FilterRequestBroker&, const Value& result,
                                                const std::string&) override {
        ++answered;
        if (result.isNil()) ++empty;
    }
    uint64_t answered = 0;
    uint64_t empty = 0;
};

// The 1 ms timer on the loop, for as long as it exists.
class LatenessProbe {
  public:
    LatenessProbe()
        : timer_(RunLoop::current().addTimer(
              1ms,
              [this] {
                  auto now = RunLoop::now(RunLoop::Clock::Monotonic);
                  if (last_) late_.push_back(now - last_ > 1000 ? now - last_ - 1000 : 0);
                  last_ = now;
              },
              1ms)) {}
    void report(benchmark::State& state) {
        if (late_.empty()) return;
        std::sort(late_.begin(), late_.end());
        state.counters["late_worst_us"] = static_cast<double>(late_.back());
        state.counters["late_p99_us"] = static_cast<double>(late_[late_.size() * 99 / 100]);
        worstOverall = std::max(worstOverall, late_.back());
    }
    static inline RunLoop::Usec worstOverall = 0;

  private:
    std::vector<RunLoop::Usec> late_;
    RunLoop::Usec last_ = 0;
    EventSource timer_;
};

double gCallMedianUs = 0, gLookupMedianUs = 0, gLookupsPerSecond = 0;

double median(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double microsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CallRoundTrip(benchmark::State& state) {
    QOVLYRClient client;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client.invoke(kGetLyrQueryJobResults, {"LyrJob-0"}));
        us.push_back(microsSince(t0));
        if (client.recentException()) state.SkipWithError(client.recentException()->what());
    }
    state.counters["median_us"] = gCallMedianUs = median(us);
}

QOVFilterRequestBroker& broker() {
    static QOVFilterRequestBroker* b = new QOVFilterRequestBroker(RunLoop::current());
    return *b;
}

const Dictionary kLookup{{webd::kFilterRequestInfoQueryType, int64_t{1}},
                         {webd::kFilterRequestInfoDestination, "http://www.example.com/"}};

// One lookup at a time: its whole latency.
void BM_LookupAlone(benchmark::State& state) {
    auto counter = std::make_shared<Counter>();
    LatenessProbe probe;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t before = counter->answered;
        if (!broker().requestLYRLookup(kLookup, counter)) state.SkipWithError("no token");
        RunLoop::current().runUntil([&] { return counter->answered > before; }, 5000ms);
        us.push_back(microsSince(t0));
    }
    state.counters["median_us"] = gLookupMedianUs = median(us);
    if (counter->empty) state.SkipWithError("a lookup came back without a result");
    probe.report(state);
}

// A window of lookups in flight, as many connections would have.
void BM_LookupsInFlight(benchmark::State& state) {
    const uint64_t window = static_cast<uint64_t>(state.range(0));
    constexpr uint64_t kPerIteration = 1000;
    auto counter = std::make_shared<Counter>();
    LatenessProbe probe;
    auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (auto _ : state) {
        uint64_t sent = 0, base = counter->answered;
        while (counter->answered - base < kPerIteration) {
            while (sent < kPerIteration && sent - (counter->answered - base) < window) {
                if (!broker().requestLYRLookup(kLookup, counter)) state.SkipWithError("no token");
                ++sent;
            }
            RunLoop::current().runOnce(5000ms);
        }
        total += kPerIteration;
    }
    double seconds = microsSince(start) / 1e6;
    state.counters["lookups_per_s"] = gLookupsPerSecond = static_cast<double>(total) / seconds;
    if (counter->empty) state.SkipWithError("a lookup came back without a result");
    probe.report(state);
}

// What a public page costs on the bus, as the daemon makes it: a URL lookup, then a scan
// of the 1 KiB answer, one after the other, with `window` pages in flight (the clients'
// connections); a page on a connection of its own has the address's lookup first. No
// HTTP and no relay: its pages per second are the most any relay can reach through
// these services, the bus and their protocol.
class PageChain : public webd::QOVFilterRequestBrokerDelegateProtocol,
                  public std::enable_shared_from_this<PageChain> {
  public:
    explicit PageChain(bool newConnections) : newConnections_(newConnections) {}
    void start() {
        step_ = newConnections_ ? 0 : 1;
        next();
    }
    void filterRequestBrokerDidReceiveLYRResult(webd::FilterRequestBroker&, const Value& result,
                                                const std::string&) override {
        if (result.isNil()) ++failed;
        next();
    }
    void filterRequestBrokerDidReceiveScanResult(webd::FilterRequestBroker&, const Value& result,
                                                 const std::string&) override {
        if (result.isNil()) ++failed;
        ++pages;
        if (more) start();
    }
    uint64_t pages = 0;
    uint64_t failed = 0;
    bool more = true;

  private:
    // The page's next request: the address, the URL, the answer's scan.
    void next() {
        static const Dictionary kAddress{{webd::kFilterRequestInfoQueryType, int64_t{2}},
                                         {webd::kFilterRequestInfoDestination, "198.51.100.10"}};
        static const Dictionary kPage{
            {webd::kFilterRequestInfoScanData, Data(1024, 'a')},
            {webd::kFilterRequestInfoScanURLString, "http://www.example.com/"}};
        auto self = shared_from_this();
        bool sent = false;
        switch (step_++) {
            case 0:
                sent = broker().requestLYRLookup(kAddress, self).has_value();
                break;
            case 1:
                sent = broker().requestLYRLookup(kLookup, self).has_value();
                break;
            default:
                sent = broker().requestWebContentScan(kPage, self).has_value();
                break;
        }
        if (!sent) ++failed;
    }
    bool newConnections_;
    int step_ = 0;
};

// Pages per second: [0] keep-alive, [1] each on a new connection.
double gPagesPerSecond[2] = {};

void BM_PublicPagesInFlight(benchmark::State& state) {
    const bool newConnections = state.range(1) != 0;
    std::vector<std::shared_ptr<PageChain>> chains(static_cast<size_t>(state.range(0)));
    for (auto& chain : chains) chain = std::make_shared<PageChain>(newConnections);
    auto pages = [&] {
        uint64_t n = 0;
        for (auto& chain : chains) n += chain->pages;
        return n;
    };
    for (auto& chain : chains) chain->start();
    // The first pages wait for the services' names and the match rules: not counted.
    RunLoop::current().runUntil([&] { return pages() >= chains.size(); }, 5000ms);
    auto start = std::chrono::steady_clock::now();
    uint64_t base = pages();
    for (auto _ : state) {
        uint64_t target = pages() + 1000;
        if (!RunLoop::current().runUntil([&] { return pages() >= target; }, 5000ms))
            state.SkipWithError("pages stopped coming");
    }
    double seconds = microsSince(start) / 1e6;
    state.counters["pages_per_s"] = gPagesPerSecond[newConnections] =
        static_cast<double>(pages() - base) / seconds;
    for (auto& chain : chains) chain->more = false;
    // The last pages' answers come back before the chains go.
    RunLoop::current().runUntil([] { return false; }, 200ms);
    for (auto& chain : chains)
        if (chain->failed) state.SkipWithError("a lookup or a scan came back without a result");
}

BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LookupAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LookupsInFlight)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PublicPagesInFlight)
    ->Args({50, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // The run's own root prefix, so that the boot-time record stays out of /run.
    char root[] = "/tmp/zelmor-bench-XXXXXX";
    if (!mkdtemp(root)) return 1;
    std::filesystem::create_directories(std::string(root) + "/run");
    setenv("ZELMOR_ROOT", root, 1);
    std::string rules = std::string(root) + "/rules";
    std::ofstream(rules) << "* clean\n";
    std::string patterns = std::string(root) + "/patterns";
    std::ofstream(patterns) << "threat Test.Threat not-in-any-page\n";
    // --policy-bus: the bus applies the product's policy file, as the system bus does.
    std::string busConfig = ZELMOR_SOURCE_DIR "/tests/support/private-bus.conf";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--policy-bus") continue;
        busConfig = ZELMOR_SOURCE_DIR "/tests/support/policy-bus.conf";
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    int rc = 0;
    {
        zelmor_test::PrivateBus bus(busConfig);
        zelmor_test::StandinProcess daemon(
            zelmor_test::standinPath("reputation-daemon/reputation-daemon"), {"--rules", rules});
        zelmor_test::StandinProcess scanServer(zelmor_test::standinPath("scan-server/scan-server"),
                                               {"--patterns", patterns});
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (gCallMedianUs > 0 && gLookupMedianUs > 0)
            printf("one lookup alone / one call round trip: %.2f (%.1f us / %.1f us)\n",
                   gLookupMedianUs / gCallMedianUs, gLookupMedianUs, gCallMedianUs);
        if (gCallMedianUs > 0 && gLookupsPerSecond > 0)
            printf(
                "lookups per second in flight: %.0f; one caller's call round trips per "
                "second: %.0f; ratio %.2f\n",
                gLookupsPerSecond, 1e6 / gCallMedianUs, gLookupsPerSecond * gCallMedianUs / 1e6);
        if (gPagesPerSecond[0] > 0)
            printf("public pages per second through the services alone, keep-alive: %.0f\n",
                   gPagesPerSecond[0]);
        if (gPagesPerSecond[1] > 0)
            printf("public pages per second through the services alone, new connections: %.0f\n",
                   gPagesPerSecond[1]);
        printf("worst lateness of the 1 ms timer during lookups: %llu us\n",
               static_cast<unsigned long long>(LatenessProbe::worstOverall));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
