// Saves per second into a bin that already holds 0, 1,000 and 10,000 items, beside
// the fixed work of one save done directly with zlib and OpenSSL (deflate, AES-256-CBC,
// two SHA-256 digests) on the same content. The bins live on a memory file system
// when there is one, so that the figures show the store's own work rather than the
// disk's flushes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "quarantine/cellarn/CellarnApi.h"

namespace fs = std::filesystem;

namespace {

constexpr int kContentSize = 2048;

// The number in the opening words makes each item's content different, and the filler brings it to
// exactly 2048 bytes. For n = 1 the opening is 19 characters long, so the first filler letter is
// 'a' + (19 * 7 + 1) % 26, an 'e'.
std::string content(long n) {
    std::string s = "quarantined item " + std::to_string(n) + " ";
    while (s.size() < kContentSize) s += static_cast<char>('a' + (s.size() * 7 + n) % 26);
    return s;
}

// One root with the key setting, shared by every benchmark of the run.
const fs::path& root() {
    // The lambda runs once, on the first call. storeWith calls root() before it asks for the class
    // factory, so the environment variable and the settings file are in place by then.
    static const fs::path dir = [] {
        char tmpl[] = "/dev/shm/cellarn-bench-XXXXXX";
        char tmpl2[] = "/tmp/cellarn-bench-XXXXXX";
        const char* made = fs::is_directory("/dev/shm") ? mkdtemp(tmpl) : nullptr;
        // Taken when there is no /dev/shm, and also when making a directory there failed.
        if (!made) made = mkdtemp(tmpl2);
        fs::path p = made ? made : "/tmp";
        setenv("ZELMOR_ROOT", p.c_str(), 1);
        fs::create_directories(p / "etc/zelmor");
        fs::create_directories(p / "files");
        // The temporary stream closes at the end of the statement, so the settings are written out
        // before chmod narrows the file to its owner.
        std::ofstream(p / "etc/zelmor/cellarn.conf")
            << "KeyPrefix = 000102030405060708090a0b0c0d0e0f\nMachineSerial = "
               "101112131415161718191a1b1c1d1e1f\n";
        chmod((p / "etc/zelmor/cellarn.conf").c_str(), 0600);
        return p;
    }();
    return dir;
}

// Holds one reference to each interface and gives them back in reverse order of getting them; the
// null checks cover a store that was only partly set up.
struct Store {
    ISafeAdmin* admin = nullptr;
    ISafeSave* save = nullptr;
    // Number of the next item. It runs on through filling and timing, so the saves timed after a
    // fill of 1,000 start with content(1000).
    long next = 0;
    ~Store() {
        if (save) save->lpVtbl->Release(save);
        if (admin) admin->lpVtbl->Release(admin);
    }
};

HRESULT saveOne(Store& s) {
    const fs::path file = root() / "files" / "sample.bin";
    // The file is closed before SaveFileToBin gets its path. next has already moved on when the
    // time is computed, so the first save has content 0 and time 1700000001. Writing this file is
    // part of the measured save, while the baseline works from memory.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content(s.next++);
    S64 id = 0;
    return s.save->lpVtbl->SaveFileToBin(s.save, file.parent_path().c_str(), "sample.bin",
                                         "Bench.Threat", 1700000000 + s.next, &id);
}

// A bin of its own per item count, filled once.
Store& storeWith(long items) {
    // Google Benchmark may call a benchmark several times while it settles on an iteration count;
    // keeping the stores means that a bin of 10,000 is filled once. The key is the starting fill:
    // nothing here takes the timed saves out again.
    static std::map<long, std::unique_ptr<Store>> stores;
    auto& s = stores[items];
    if (s) return *s;
    s = std::make_unique<Store>();
    const fs::path dir = root() / ("bin" + std::to_string(items));
    fs::create_directories(dir);
    void* factory = nullptr;
    DllGetClassObject(&ZELMOR_CLSID_CELLARN, &IID_IClassFactory, &factory);
    auto* f = static_cast<IVeskClassFactory2*>(factory);
    f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_SAFEADMIN,
                              reinterpret_cast<void**>(&s->admin));
    // The factory is needed only to create the admin object, so its reference goes back at once.
    f->lpVtbl->Release(f);
    s->admin->lpVtbl->CreateBin(s->admin, dir.c_str(), "kldb");
    // The save interface comes from the same object that has just been given its bin, so the saves
    // go there.
    s->admin->lpVtbl->QueryInterface(s->admin, &ZELMOR_IID_SAFESAVE,
                                     reinterpret_cast<void**>(&s->save));
    for (long i = 0; i < items; ++i) saveOne(*s);
    return *s;
}

// Saves per second by items already in the bin (-1: the baseline), for the
// ratios printed at the end.
std::map<long, double>& rates() {
    static std::map<long, double> r;
    return r;
}

// Keeps its own clock because main needs the rate after the library has finished. Each call
// overwrites the entry for its key, so the last run stands: 500 saves in 0.25 s are kept as 2000.
template <class F>
void timed(benchmark::State& state, long key, F&& body) {
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (seconds > 0) rates()[key] = static_cast<double>(state.iterations()) / seconds;
}

void BM_SaveIntoBin(benchmark::State& state) {
    // Fetched before the loop, so filling the bin is not timed.
    Store& s = storeWith(state.range(0));
    timed(state, state.range(0), [&] {
        if (saveOne(s) != ZELMOR_S_OK) state.SkipWithError("save failed");
    });
    state.counters["saves_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveIntoBin)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Baseline: what one save must do to its content at the least.
void BM_BaselineDeflateEncryptDigest(benchmark::State& state) {
    const std::string data = content(1);
    unsigned char key[32] = {1}, iv[16] = {2}, digest[32];
    // Both buffers are made once, outside the timing. compressBound covers the worst case of
    // deflate, and the 32 spare bytes cover the padding of CBC, 16 at most.
    std::string packed(compressBound(data.size()), '\0'), sealed(packed.size() + 32, '\0');
    timed(state, -1, [&] {
        // In and out value: the buffer's capacity going in, the packed length coming out, so it
        // must be set afresh on each pass.
        uLongf packedSize = packed.size();
        compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                          reinterpret_cast<const unsigned char*>(packed.data()),
                          static_cast<int>(packedSize));
        // The padded last block goes right behind the n bytes already written. A packed length of
        // 100 gives n = 96 and m = 16, 112 bytes in all.
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        SHA256(reinterpret_cast<const unsigned char*>(sealed.data()), n + m, digest);
        // Nothing reads the digest, so without this the compiler could drop work that leads to it.
        benchmark::DoNotOptimize(digest);
    });
    state.counters["saves_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineDeflateEncryptDigest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& r = rates();
    // count comes first because r[-1] would insert an entry; a filter may have left the baseline
    // out, and then no ratio is printed.
    if (r.count(-1) && r[-1] > 0) {
        printf(
            "\nsaves per second of 2 KiB files / zlib + AES + two SHA-256 of the same bytes "
            "(%.0f/s)\n",
            r[-1]);
        // The baseline's key -1 is in the same map and is passed over here. 5,000 saves/s against
        // a baseline of 20,000/s prints as 0.250.
        for (auto& [items, perSecond] : r)
            if (items >= 0)
                printf("  %6ld items in the bin: %8.0f/s  ratio %.3f\n", items, perSecond,
                       perSecond / r[-1]);
    }
    std::error_code ec;
    fs::remove_all(root(), ec);
    return 0;
}
