// Digest and CRC-32 throughput on 64 KiB buffers beside OpenSSL and zlib in
// the same run, printed as ratios at the end; and the keyed checksum's rate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/Crc32.h"
#include "platform/crypto/HashAccel.h"
#include "platform/crypto/Md5.h"
#include "platform/crypto/Qzv.h"
#include "platform/crypto/Sha1.h"
#include "platform/crypto/Sha2.h"

namespace {

// Measures the project's digests, CRC-32 and keyed checksum on one shared pseudo-random buffer,
// with OpenSSL and zlib doing the same work for comparison. Each benchmark function ends in
// finish(), which makes the library compute a bytes_per_second counter. RatioReporter stores that
// counter under the benchmark's name while the usual table is printed, and main() then looks the
// names up in pairs to print ratios. The names given at registration are therefore keys that the
// table in main() must repeat exactly.
constexpr size_t kBufferBytes = 64 * 1024;

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kBufferBytes);
        uint32_t x = 1;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods; the lowest one merely alternates. The first x is 1664525 + 1013904223 =
            // 1015568748, which gives the byte 60.
            b = uint8_t(x >> 24);
        }
        return d;
    }();
    return data;
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferBytes));
}

// Holds the portable code for the length of one benchmark.
struct PortableScope {
    // Passing false also makes the call, with 0, so a benchmark sets its mode whatever ran before
    // it.
    explicit PortableScope(bool on) { HashForcePortable(on ? 1 : 0); }
    // Puts back 0 and not the earlier setting, so an inner scope would end the effect of an outer
    // one.
    ~PortableScope() { HashForcePortable(0); }
};

void oursSha256(benchmark::State& state, bool portable) {
    PortableScope scope(portable);
    const auto& data = buffer();
    uint8_t digest[32];
    for (auto _ : state) {
        // The context is set up and finished inside the loop, so the rate includes that fixed
        // cost, spread over 64 KiB.
        SHA2Context ctx;
        SHA2Init(&ctx, 256);
        SHA2Update(&ctx, data.data(), uint32_t(data.size()));
        SHA2Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

void oursSha1(benchmark::State& state, bool portable) {
    PortableScope scope(portable);
    const auto& data = buffer();
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1Context ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, data.data(), uint32_t(data.size()));
        SHA1Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

void oursMd5(benchmark::State& state) {
    const auto& data = buffer();
    uint8_t digest[16];
    for (auto _ : state) {
        S_MD5Context ctx;
        S_MD5Init(&ctx);
        S_MD5Update(&ctx, data.data(), uint32_t(data.size()));
        // The digest comes first here, the reverse of SHA1Final and SHA2Final.
        S_MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

void oursCrc32(benchmark::State& state, bool portable) {
    PortableScope scope(portable);
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(CRC32(data.data(), uint32_t(data.size())));
    finish(state);
}

void openssl(benchmark::State& state, const EVP_MD* md) {
    const auto& data = buffer();
    // One context serves all iterations, which keeps its allocation out of the timing;
    // EVP_DigestInit_ex resets it for each new message.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx.get(), md, nullptr);
        EVP_DigestUpdate(ctx.get(), data.data(), data.size());
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

void zlibCrc32(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
    finish(state);
}

void oursQzvmac(benchmark::State& state) {
    const auto& data = buffer();
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        // Keying is part of each iteration, so its cost counts in the rate as well.
        qzvmac_context ctx;
        qzvmac_init(&ctx, key);
        qzvmac_buffer(&ctx, data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(qzvmac_finalise32(&ctx));
    }
    finish(state);
}

// Collects every run's rate so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The base class is called first, so the normal table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            // With repetitions the library also reports aggregates such as the mean; these are
            // skipped, and the last single run of a name is the one kept.
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("sha256/ours", oursSha256, false);
    benchmark::RegisterBenchmark("sha256/ours_portable", oursSha256, true);
    benchmark::RegisterBenchmark("sha256/openssl", openssl, EVP_sha256());
    benchmark::RegisterBenchmark("sha1/ours", oursSha1, false);
    benchmark::RegisterBenchmark("sha1/ours_portable", oursSha1, true);
    benchmark::RegisterBenchmark("sha1/openssl", openssl, EVP_sha1());
    benchmark::RegisterBenchmark("md5/ours", oursMd5);
    benchmark::RegisterBenchmark("md5/openssl", openssl, EVP_md5());
    benchmark::RegisterBenchmark("crc32/ours", oursCrc32, false);
    benchmark::RegisterBenchmark("crc32/ours_portable", oursCrc32, true);
    benchmark::RegisterBenchmark("crc32/zlib", zlibCrc32);
    benchmark::RegisterBenchmark("qzvmac/ours", oursQzvmac);

    benchmark::Initialize(&argc, argv);
    // Initialize() removes the flags it knows from argv, so whatever is left is an argument the
    // library does not understand.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Gives 0 for a benchmark that did not run, for example one excluded by a filter; the callers
    // below take that as "leave the line out".
    const auto rate = [&](const char* name) {
        const auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    std::printf("\nSHA instructions: %s; carry-less multiplication: %s\n",
                SHAHardwareAvailable() ? "available" : "absent",
                CRC32HardwareAvailable() ? "available" : "absent");
    const struct {
        const char* label;
        const char* ours;
        const char* baseline;
    } ratios[] = {
        {"SHA-256 ours / OpenSSL", "sha256/ours", "sha256/openssl"},
        {"SHA-256 portable / OpenSSL", "sha256/ours_portable", "sha256/openssl"},
        {"SHA-1 ours / OpenSSL", "sha1/ours", "sha1/openssl"},
        {"SHA-1 portable / OpenSSL", "sha1/ours_portable", "sha1/openssl"},
        {"MD5 ours / OpenSSL", "md5/ours", "md5/openssl"},
        {"CRC-32 ours / zlib", "crc32/ours", "crc32/zlib"},
        {"CRC-32 portable / zlib", "crc32/ours_portable", "crc32/zlib"},
    };
    for (const auto& r : ratios) {
        const double base = rate(r.baseline);
        // Both sides must have run, which also keeps the division away from zero. Rates of 1.5e9
        // and 1e9 bytes per second print as 1.50 (1500 vs 1000 MB/s), so a value above 1 means the
        // project's code is faster.
        if (base > 0 && rate(r.ours) > 0)
            std::printf("%-28s %6.2f  (%.0f vs %.0f MB/s)\n", r.label, rate(r.ours) / base,
                        rate(r.ours) / 1e6, base / 1e6);
    }
    // The keyed checksum has no baseline here, so its plain rate is printed.
    if (rate("qzvmac/ours") > 0)
        std::printf("%-28s %6.1f MB/s\n", "qzvmac", rate("qzvmac/ours") / 1e6);
    return 0;
}
