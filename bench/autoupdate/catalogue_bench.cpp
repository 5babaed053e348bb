// A catalogue of N records as the update run handles it (check the keyed checksum,
// parse it into an entry set, compare it with the previous catalogue, in which one
// record in a hundred differs), beside the keyed checksum alone over the same bytes,
// which is the least any check of the file must cost. Both read the files from
// /dev/shm (or /tmp) so that the disk is not measured. Run at 100,000 and 200,000
// records: the second must cost at most 2.2 times the first.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "CatalogueWriter.h"
#include "autoupdate/catalogue/Catalogue.h"

using namespace autoupdate;

namespace {

const char* kProduct = "{0F3A9C2E-5B7D-4E61-9A8B-1C2D3E4F5A6B}";

struct Files {
    std::string fresh, old;
    size_t bytes = 0;
};

std::string folder() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

const Files& files(size_t records) {
    static std::map<size_t, Files> made;
    auto it = made.find(records);
    if (it != made.end()) return it->second;
    publish::Catalogue fresh, old;
    fresh.productId = old.productId = kProduct;
    for (size_t i = 0; i < records; ++i) {
        char path[96];
        snprintf(path, sizeof path, "Contents\\Resources\\data%03zu\\signature_%07zu.vdl", i % 997,
                 i);
        auto size = static_cast<uint32_t>(i * 37 % 100000);
        auto sum = static_cast<uint32_t>(i * 2654435761u);
        fresh.records.push_back({path, size, sum, 0});
        old.records.push_back({path, size, i % 100 == 0 ? sum + 1 : sum, 0});
    }
    const Key8& key = defaultUpdateKeys().catalogue;
    Files f;
    std::string base =
        folder() + "/bench-catalogue-" + std::to_string(getpid()) + "-" + std::to_string(records);
    f.fresh = base + ".new";
    f.old = base + ".old";
    std::string bytes = fresh.bytes(key);
    f.bytes = bytes.size();
    std::ofstream(f.fresh, std::ios::binary) << bytes;
    std::ofstream(f.old, std::ios::binary) << old.bytes(key);
    return made[records] = f;
}

void BM_KeyedChecksumAlone(benchmark::State& state) {
    const Files& f = files(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string bytes;
        readCatalogueBytes(f.fresh, bytes);
        benchmark::DoNotOptimize(catalogueChecksum(bytes, defaultUpdateKeys().catalogue));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_VerifyParseCompare(benchmark::State& state) {
    const Files& f = files(static_cast<size_t>(state.range(0)));
    EntrySet old;
    int error = 0;
    if (lk_cidsync_catalog(f.old, {kProduct}, old, nullptr, error) != 0)
        state.SkipWithError("old catalogue");
    for (auto _ : state) {
        uint32_t checksum = 0;
        uint64_t size = 0;
        EntrySet fresh, same, changed;
        if (lk_cidsync_verify(f.fresh, true, checksum, size, error) != 0 ||
            lk_cidsync_catalog(f.fresh, {kProduct}, fresh, nullptr, error) != 0)
            state.SkipWithError("catalogue refused");
        lk_cidsync_compare(fresh, old, same, changed);
        if (changed.size() != fresh.size() / 100) state.SkipWithError("wrong comparison");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_KeyedChecksumAlone)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyParseCompare)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

struct Cleanup {
    ~Cleanup() {
        for (size_t n : {100000, 200000}) {
            std::string base =
                folder() + "/bench-catalogue-" + std::to_string(getpid()) + "-" + std::to_string(n);
            std::filesystem::remove(base + ".new");
            std::filesystem::remove(base + ".old");
        }
    }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
