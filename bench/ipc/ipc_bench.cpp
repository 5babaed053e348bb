// One call round trip through the distributed-objects layer (tokens, protocol check,
// values as variants) against plain sd-bus round trips on the same private bus:
// a ping answered by the bus daemon, and a ping answered by the service's own
// connection (the same path as the call, without the layer). Each benchmark reports
// the median microseconds of one round trip as "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/PrivateBus.h"

using namespace foundation;

namespace {

constexpr const char* kServiceName = "ZelmorBenchSettings";
std::string gServiceUnique;

template <class Fn>
void measure(benchmark::State& state, Fn&& roundTrip) {
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        roundTrip();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    state.counters["median_us"] = us.empty() ? 0.0 : us[us.size() / 2];
}

void pingTo(benchmark::State& state, const char* destination) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        state.SkipWithError("no bus");
        return;
    }
    dobj::BusPtr bus(raw);
    measure(state, [&] {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus.get(), destination, "/", "org.freedesktop.DBus.Peer", "Ping",
                                   &err, nullptr, "");
        sd_bus_error_free(&err);
        if (r < 0) state.SkipWithError("ping failed");
    });
}

void BM_PingBusDaemon(benchmark::State& state) {
    pingTo(state, "org.freedesktop.DBus");
}
void BM_PingServiceConnection(benchmark::State& state) {
    pingTo(state, gServiceUnique.c_str());
}

void BM_DistantObjectCall(benchmark::State& state) {
    KORGlobalSettingsClient client(kServiceName, nullptr);
    measure(state, [&] {
        benchmark::DoNotOptimize(client.integerForKey("answer"));
        if (client.recentException()) state.SkipWithError(client.recentException()->what());
    });
}

BENCHMARK(BM_PingBusDaemon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingServiceConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistantObjectCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The run's own root prefix, so that the boot-time record stays out of /run.
    char root[] = "/tmp/zelmor-bench-XXXXXX";
    if (!mkdtemp(root)) return 1;
    std::filesystem::create_directories(std::string(root) + "/run");
    setenv("ZELMOR_ROOT", root, 1);
    zelmor_test::PrivateBus bus;
    RunLoop* serviceLoop = nullptr;
    std::promise<void> ready;
    std::thread server([&] {
        RunLoop loop;
        serviceLoop = &loop;
        KORConnectionAuthenticator auth;
        dobj::Service service(loop, kServiceName, korGlobalSettingsProtocol(), &auth,
                              [](const dobj::Selector&, const Array&,
                                 const dobj::ChildConnection&) -> Value { return int64_t{42}; });
        KORConnectionAuthenticator::protect(service);
        gServiceUnique = service.uniqueName();
        ready.set_value();
        loop.run();
    });
    ready.get_future().wait();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    serviceLoop->post([serviceLoop] { serviceLoop->stop(); });
    server.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
