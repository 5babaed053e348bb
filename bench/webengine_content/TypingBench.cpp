// Typing the first 4 KiB of a gzip-encoded HTML body, as the media-stream check
// does, with the project's rule file; beside it libmagic's magic_buffer on the same
// bytes (as they are, and with its own decompression) and a plain zlib inflate.
#include <benchmark/benchmark.h>
#include <magic.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "webengine/content/Decompression.h"
#include "webengine/content/FileTypeImpl.h"

namespace {

constexpr size_t kBodyPrefix = 4096;

// Packs the text into one gzip member in a single deflate call. The buffer is sized from
// deflateBound, so Z_FINISH can complete in that call, and it is then cut to total_out, the bytes
// really written.
std::string gzipOf(const std::string& plain) {
    z_stream s{};
    // Window bits 31 are 15, the largest window, plus 16, which makes zlib write a gzip header and
    // trailer instead of its own.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, plain.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// An HTML page whose gzip encoding exceeds 4 KiB; the benchmark types its first
// 4096 encoded bytes, a stream cut in the middle as a held body usually is.
const std::string& encodedPrefix() {
    // Built once, on the first call; the benchmarks fetch it before their timed loops, so the cost
    // of building is not measured.
    static const std::string prefix = [] {
        static const char* words[] = {"stream", "video", "player", "the",  "content", "page",
                                      "audio",  "news",  "item",   "link", "title",   "result"};
        std::string html = "<!DOCTYPE html>\n<html>\n<head><title>bench</title></head>\n<body>\n";
        uint32_t x = 7;
        // The page is encoded again after each paragraph until it reaches 8192 bytes, so the cut
        // at 4096 falls well inside the compressed data and the prefix has no gzip trailer.
        while (gzipOf(html).size() < 2 * kBodyPrefix) {
            html += "<p class=\"c" + std::to_string(x % 97) + "\">";
            for (int i = 0; i < 12; ++i) {
                // A generator with a fixed seed, wrapping modulo 2^32, gives the same page on
                // every run. The word comes from the upper bits because the low bits of such a
                // generator repeat after short periods.
                x = x * 1103515245u + 12345u;
                html += words[(x >> 16) % 12];
                html += ' ';
            }
            html += "</p>\n";
        }
        return gzipOf(html).substr(0, kBodyPrefix);
    }();
    return prefix;
}

const QOV::FileTypeImpl& projectRules() {
    static const QOV::FileTypeImpl rules(std::string(ZELMOR_SOURCE_DIR) +
                                         "/resources/magic/magic.mime");
    return rules;
}

void BM_GuessGzipBody(benchmark::State& state) {
    const std::string& body = encodedPrefix();
    const auto& rules = projectRules();
    std::string type;
    for (auto _ : state) {
        type = rules.guessContentType("gzip", body.data(), body.size());
        benchmark::DoNotOptimize(type);
    }
    if (type != "text/html") state.SkipWithError(("unexpected type " + type).c_str());
    // Counts encoded bytes, 4096 per iteration, as the other benchmarks here do, so the rates
    // compare even where the work includes inflating.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_GuessGzipBody);

void BM_BaselineInflate(benchmark::State& state) {
    const std::string& body = encodedPrefix();
    std::string out;
    for (auto _ : state) {
        Zelmor::decode_gzip(body.data(), body.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_BaselineInflate);

void libmagicRun(benchmark::State& state, int flags, const char* expected) {
    magic_t cookie = magic_open(flags);
    // A null path loads libmagic's default database.
    if (!cookie || magic_load(cookie, nullptr) != 0) {
        state.SkipWithError("libmagic database not loadable");
        if (cookie) magic_close(cookie);
        return;
    }
    const std::string& body = encodedPrefix();
    std::string type;
    for (auto _ : state) {
        const char* t = magic_buffer(cookie, body.data(), body.size());
        // magic_buffer returns null on an error, which a std::string cannot be assigned from. The
        // text belongs to the cookie, so it is copied for use after the loop.
        type = t ? t : "";
        benchmark::DoNotOptimize(type);
    }
    state.SetLabel(type);
    // A substring is enough, so both application/gzip and application/x-gzip pass; a null
    // expectation accepts whatever is answered.
    if (expected && type.find(expected) == std::string::npos)
        state.SkipWithError(("libmagic answered " + type).c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    magic_close(cookie);
}

void BM_BaselineLibmagic(benchmark::State& state) {
    libmagicRun(state, MAGIC_MIME_TYPE, "gzip");
}
BENCHMARK(BM_BaselineLibmagic);

void BM_BaselineLibmagicDecompressing(benchmark::State& state) {
    // No answer is required here; the label shows what libmagic made of the cut stream.
    libmagicRun(state, MAGIC_MIME_TYPE | MAGIC_COMPRESS, nullptr);
}
BENCHMARK(BM_BaselineLibmagicDecompressing);

}  // namespace

BENCHMARK_MAIN();
