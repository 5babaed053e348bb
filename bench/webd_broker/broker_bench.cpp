// Reputation lookups through the request broker to the reputation stand-in, a separate
// process on a private bus: each lookup is a start call, the stand-in's notice and a
// result fetch. Beside it, in the same run, the baseline: one distributed-objects call
// round trip to the same stand-in (what bench_ipc measures). Meanwhile a 1 ms repeating
// timer runs on the broker's loop and its worst lateness is reported: the broker must
// never hold the loop.
//
// Counters: "median_us" (one round trip or one lookup alone), "lookups_per_s" (with a
// window of lookups in flight), "late_worst_us" and "late_p99_us" (the timer). The
// last lines give the ratios.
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

BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LookupAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LookupsInFlight)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // The run's own root prefix, so that the boot-time record stays out of /run.
    char root[] = "/tmp/zelmor-bench-XXXXXX";
    if (!mkdtemp(root)) return 1;
    std::filesystem::create_directories(std::string(root) + "/run");
    setenv("ZELMOR_ROOT", root, 1);
    std::string rules = std::string(root) + "/rules";
    std::ofstream(rules) << "* clean\n";
    int rc = 0;
    {
        zelmor_test::PrivateBus bus;
        zelmor_test::StandinProcess daemon(
            zelmor_test::standinPath("reputation-daemon/reputation-daemon"), {"--rules", rules});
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
        printf("worst lateness of the 1 ms timer during lookups: %llu us\n",
               static_cast<unsigned long long>(LatenessProbe::worstOverall));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
