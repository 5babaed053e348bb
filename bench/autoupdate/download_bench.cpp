// Moving a 200 MiB update file, beside the tools that do the same job:
// - from nginx on 127.0.0.1: lk_url_get without a check beside `curl -o`, and with
//   the size and keyed-checksum check beside the keyed checksum alone over the
//   bytes in memory (the checksum bounds what a checked transfer can reach);
// - between local folders: lk_url_get's copy beside `cp`.
// nginx runs as one process of this program's own, on a configuration in a
// temporary folder, and is ended by its pid.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "autoupdate/NginxServer.h"
#include "autoupdate/catalogue/Catalogue.h"
#include "autoupdate/fetch/Download.h"
#include "autoupdate/settings/UpdateKeys.h"

namespace fs = std::filesystem;
using namespace autoupdate;

namespace {

// Times several ways of moving one block of random bytes, which is held in memory, stored as a
// file and served by nginx. The benchmarks share a single lazily built Setup that owns the folder,
// the server and the downloader. Each one builds a shell command for shell() or a request for
// run(), and these two loop, report failures and count the bytes; the in-memory checksum has its
// own loop. The size is 200 * 1,048,576 = 209,715,200 bytes, which fits the 32-bit size field of a
// request.
constexpr size_t kFileBytes = size_t{200} << 20;

struct Setup {
    std::string dir;
    std::string file;  // the source, also served as /big
    // Kept after the file is written, so that the checksum can be timed without any file access.
    std::string bytes;
    uint32_t checksum = 0;
    std::unique_ptr<bench_update::NginxServer> nginx;
    std::unique_ptr<Downloader> downloader;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "zelmor-download-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern;
        fs::create_directories(dir + "/www");
        fs::create_directories(dir + "/out");
        bytes.resize(kFileBytes);
        // The fixed seed gives the same content, and so the same work, in every run.
        std::mt19937_64 rng(11);
        // Fills whole 8-byte words only; kFileBytes is a multiple of 8, so 26,214,400 words leave
        // no tail unfilled.
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&bytes[i], &v, 8);
        }
        file = dir + "/www/big";
        std::ofstream(file, std::ios::binary) << bytes;
        checksum = catalogueChecksum(bytes, updateKeys().catalogue);

        nginx = std::make_unique<bench_update::NginxServer>(dir, dir + "/www", false);
        DownloadSettings s;
        downloader = std::make_unique<Downloader>(s);
    }
    ~Setup() {
        // Members are destroyed after this body, so without the reset nginx would still be running
        // while its configuration, logs and temporary folders are deleted.
        nginx.reset();
        fs::remove_all(dir);
    }
    std::string url() const { return nginx->base() + "/big"; }
};

// Built on the first call and destroyed at normal program exit, which stops nginx and removes the
// folder.
Setup& setup() {
    static Setup s;
    return s;
}

// The request is built by the caller before the loop, so only get() is repeated, with the same
// destination each time.
void run(benchmark::State& state, UrlGetRequest r) {
    UrlGetResult result;
    for (auto _ : state)
        if (setup().downloader->get(r, nullptr, result) != 0)
            state.SkipWithError("lk_url_get failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

// The measured time includes starting a shell and the tool, not just the transfer. Paths go into
// the command unquoted, so they must hold no spaces or shell characters.
void shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

void BM_CurlBaseline(benchmark::State& state) {
    shell(state, "curl -s -o " + setup().dir + "/out/curl " + setup().url());
}

// Sets neither checksum nor size, leaving both at the request's defaults.
void BM_UrlGetUnchecked(benchmark::State& state) {
    UrlGetRequest r;
    r.source = setup().url();
    r.destination = setup().dir + "/out/get";
    run(state, r);
}

void BM_UrlGetChecked(benchmark::State& state) {
    UrlGetRequest r;
    r.source = setup().url();
    r.destination = setup().dir + "/out/checked";
    r.checksum = setup().checksum;
    r.size = static_cast<uint32_t>(kFileBytes);
    run(state, r);
}

void BM_KeyedChecksumInMemory(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a checksum whose result is otherwise unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(catalogueChecksum(setup().bytes, updateKeys().catalogue));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

void BM_CpBaseline(benchmark::State& state) {
    shell(state, "cp " + setup().file + " " + setup().dir + "/out/cp");
}

// The source is a plain path rather than a URL, so both http and remote are switched off.
void BM_LocalCopy(benchmark::State& state) {
    UrlGetRequest r;
    r.source = setup().file;
    r.destination = setup().dir + "/out/copy";
    r.http = false;
    r.remote = false;
    run(state, r);
}

void BM_LocalCopyChecked(benchmark::State& state) {
    UrlGetRequest r;
    r.source = setup().file;
    r.destination = setup().dir + "/out/copy-checked";
    r.http = false;
    r.remote = false;
    r.checksum = setup().checksum;
    r.size = static_cast<uint32_t>(kFileBytes);
    run(state, r);
}

// Real time is used because curl and nginx work in other processes, whose CPU time this process's
// clock would miss. Five iterations move 5 * 200 = 1,000 MiB.
BENCHMARK(BM_CurlBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UrlGetUnchecked)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// The variants that compute a checksum run twice, 400 MiB in all, against five times for the plain
// transfers.
BENCHMARK(BM_UrlGetChecked)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_KeyedChecksumInMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CpBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalCopyChecked)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
