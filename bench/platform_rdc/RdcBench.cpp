// RDC compression and decompression beside zlib at level 1 in the same run, on
// 1 MiB of generated English-like text and of random bytes, both cut into the
// largest RDC blocks (zlib gets the same blocks, one stream each). Rates count
// uncompressed bytes; "ratio" is compressed size over input size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/Rdc.h"

namespace {

// Compares RDC with zlib in both directions on two generated inputs that stay the same from run to
// run. The pack functions cut an input into blocks and keep each compressed block with the number
// its decompressor needs; the decompression benchmarks use them to prepare their data before
// timing, and the compression benchmarks call them after timing to work out the ratio. finish()
// attaches rate and ratio to the run, SummaryReporter collects them by benchmark name, and main()
// rebuilds those names to print one line per input and direction. A decompression result that
// differs from the input aborts the program.
constexpr size_t kInputBytes = 1 << 20;
constexpr size_t kBlock = RDC_MAX_BLOCK;

// Advances the caller's state in place and returns its upper 24 bits, dropping the low eight,
// which repeat after short periods. The same starting x thus gives the same sequence.
uint32_t next(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
}

std::vector<U8> makeText() {
    static const char* words[] = {
        "the",        "of",     "and",     "to",        "a",         "in",       "is",
        "it",         "that",   "for",     "file",      "was",       "on",       "are",
        "with",       "as",     "be",      "this",      "by",        "from",     "at",
        "or",         "have",   "an",      "they",      "which",     "one",      "you",
        "were",       "all",    "we",      "when",      "can",       "there",    "use",
        "each",       "how",    "their",   "if",        "will",      "other",    "about",
        "many",       "then",   "them",    "these",     "some",      "would",    "into",
        "has",        "more",   "two",     "time",      "could",     "number",   "people",
        "water",      "first",  "called",  "long",      "down",      "day",      "did",
        "get",        "come",   "made",    "may",       "part",      "over",     "new",
        "sound",      "take",   "only",    "little",    "work",      "know",     "place",
        "year",       "live",   "back",    "give",      "most",      "very",     "after",
        "thing",      "our",    "just",    "name",      "good",      "sentence", "quarantine",
        "scanner",    "update", "engine",  "signature", "container", "threat",   "restored",
        "connection", "server", "request", "response",  "settings",  "daemon",   "system",
        "message"};
    constexpr size_t kWords = sizeof words / sizeof *words;
    std::vector<U8> text;
    uint32_t x = 2024;
    size_t inSentence = 0;
    while (text.size() < kInputBytes) {
        // Small indices far more often, as in natural text.
        uint32_t r = next(x) % kWords;
        // Squaring favours the front of the 106-word table and stays inside it: r from 0 to 10 all
        // give index 0, r = 53 gives 2809 / 106 = 26, and r = 105 gives 104.
        const char* w = words[(r * r) / kWords];
        std::string word = w;
        // Works because every word in the table starts with a lower-case ASCII letter.
        if (inSentence == 0) word[0] = char(word[0] - 'a' + 'A');
        text.insert(text.end(), word.begin(), word.end());
        ++inSentence;
        // The limit is drawn anew after each word and lies between 6 and 17, so a sentence has at
        // least 7 words and ends at the latest with its 18th.
        if (inSentence > 6 + next(x) % 12) {
            text.push_back('.');
            text.push_back(next(x) % 5 == 0 ? '\n' : ' ');
            inSentence = 0;
        } else {
            text.push_back(next(x) % 9 == 0 ? ',' : ' ');
            if (text.back() == ',') text.push_back(' ');
        }
    }
    // The last word and its punctuation can run past the target, so the text is cut to exactly 1
    // MiB, possibly inside a word.
    text.resize(kInputBytes);
    return text;
}

std::vector<U8> makeRandom() {
    std::vector<U8> data(kInputBytes);
    uint32_t x = 77;
    for (auto& b : data) b = U8(next(x));
    return data;
}

// The first call builds both inputs, whichever is asked for. The benchmarks call it before their
// loops, so this is not timed, and the references stay valid until the program exits.
const std::vector<U8>& input(bool text) {
    static const std::vector<U8> t = makeText();
    static const std::vector<U8> r = makeRandom();
    return text ? t : r;
}

// One compressed block: the code (RDC) or length (zlib), and the bytes.
struct Packed {
    int code;
    std::vector<U8> bytes;
};

std::vector<Packed> rdcPack(const std::vector<U8>& data) {
    std::vector<Packed> blocks;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        // The last block is shorter when the input is not a multiple of kBlock.
        size_t n = std::min(kBlock, data.size() - at);
        Packed p{0, std::vector<U8>(n)};
        p.code = rdc_compress(data.data() + at, U32(n), p.bytes.data());
        // A code of zero or more is the compressed length, so a code of 3000 keeps 3000 bytes; a
        // negative code keeps all n. The code itself is stored too, because rdcDecompress() hands
        // it to rdc_decompress() in place of a length.
        p.bytes.resize(p.code < 0 ? n : size_t(p.code));
        blocks.push_back(std::move(p));
    }
    return blocks;
}

std::vector<Packed> zlibPack(const std::vector<U8>& data) {
    std::vector<Packed> blocks;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        size_t n = std::min(kBlock, data.size() - at);
        // zlib output can be larger than its input, as with random bytes, so the buffer gets
        // zlib's worst-case size. compress2() then replaces out with the real length, to which the
        // block is cut.
        uLongf out = compressBound(uLong(n));
        // Here the code is the uncompressed length: a zlib stream does not carry it, and
        // uncompress() has to be told how much room there is.
        Packed p{int(n), std::vector<U8>(out)};
        if (compress2(p.bytes.data(), &out, data.data() + at, uLong(n), 1) != Z_OK) std::abort();
        p.bytes.resize(out);
        blocks.push_back(std::move(p));
    }
    return blocks;
}

// Counts the compressed bytes but not the codes kept beside them. 262,144 bytes from 1 MiB give
// 0.25; a value above 1 means the data grew.
double packedRatio(const std::vector<Packed>& blocks, size_t original) {
    size_t total = 0;
    for (const auto& b : blocks) total += b.bytes.size();
    return double(total) / double(original);
}

void finish(benchmark::State& state, const std::vector<Packed>& blocks, size_t original) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original));
    state.counters["ratio"] = packedRatio(blocks, original);
}

void rdcCompress(benchmark::State& state, bool text) {
    const auto& data = input(text);
    std::vector<U8> out(kBlock);
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kBlock) {
            size_t n = std::min(kBlock, data.size() - at);
            // Each block overwrites the one before, so a single block of output space is enough.
            benchmark::DoNotOptimize(rdc_compress(data.data() + at, U32(n), out.data()));
        }
        benchmark::ClobberMemory();
    }
    // The timed loop throws its output away, so the input is packed once more, outside the timing,
    // to get the ratio.
    finish(state, rdcPack(data), data.size());
}

void rdcDecompress(benchmark::State& state, bool text) {
    const auto& data = input(text);
    const auto blocks = rdcPack(data);
    std::vector<U8> out(data.size());
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& b : blocks) {
            int n = rdc_decompress(b.bytes.data(), b.code, out.data() + at, int(kBlock));
            if (n < 0) std::abort();
            // Moves on by the size the decompressor reports, so the blocks land one after another
            // and out ends up as the whole input.
            at += size_t(n);
        }
        benchmark::ClobberMemory();
    }
    // Compared once after the loop, which keeps the check out of the timing; it sees what the last
    // iteration wrote.
    if (out != data) std::abort();
    finish(state, blocks, data.size());
}

void zlibCompress(benchmark::State& state, bool text) {
    const auto& data = input(text);
    std::vector<U8> out(compressBound(uLong(kBlock)));
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kBlock) {
            size_t n = std::min(kBlock, data.size() - at);
            // Set again for every block, because compress2() takes the room available in len and
            // leaves the compressed size there. Without this, the next block would be offered only
            // as much room as the last one filled.
            uLongf len = uLongf(out.size());
            benchmark::DoNotOptimize(compress2(out.data(), &len, data.data() + at, uLong(n), 1));
        }
        benchmark::ClobberMemory();
    }
    finish(state, zlibPack(data), data.size());
}

void zlibDecompress(benchmark::State& state, bool text) {
    const auto& data = input(text);
    const auto blocks = zlibPack(data);
    std::vector<U8> out(data.size());
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& b : blocks) {
            // On entry len is the room for this block, its exact uncompressed size; on return it
            // is the number of bytes written, by which at advances.
            uLongf len = uLongf(b.code);
            if (uncompress(out.data() + at, &len, b.bytes.data(), uLong(b.bytes.size())) != Z_OK)
                std::abort();
            at += len;
        }
        benchmark::ClobberMemory();
    }
    if (out != data) std::abort();
    finish(state, blocks, data.size());
}

// Keeps every run's rate and ratio for the summary after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Aggregates over repetitions are passed over, so each name holds the figures of its
            // last single run.
            if (run.run_type != Run::RT_Iteration) continue;
            auto rate = run.counters.find("bytes_per_second");
            auto ratio = run.counters.find("ratio");
            if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second.value;
            if (ratio != run.counters.end()) ratios[run.benchmark_name()] = ratio->second.value;
        }
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
    for (bool text : {true, false}) {
        std::string kind = text ? "text" : "random";
        // The names follow the pattern operation/kind, which the summary below puts together
        // again; a change here has to be made there too.
        benchmark::RegisterBenchmark(("rdc_compress/" + kind).c_str(), rdcCompress, text);
        benchmark::RegisterBenchmark(("zlib1_compress/" + kind).c_str(), zlibCompress, text);
        benchmark::RegisterBenchmark(("rdc_decompress/" + kind).c_str(), rdcDecompress, text);
        benchmark::RegisterBenchmark(("zlib1_decompress/" + kind).c_str(), zlibDecompress, text);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-10s %-11s %10s %11s %8s %9s %10s\n", "data", "direction", "RDC MB/s",
                "zlib-1 MB/s", "RDC/zlib", "RDC ratio", "zlib ratio");
    for (const char* kind : {"text", "random"})
        for (const char* direction : {"compress", "decompress"}) {
            std::string ours = std::string("rdc_") + direction + "/" + kind;
            std::string base = std::string("zlib1_") + direction + "/" + kind;
            // A pair is left out unless both sides ran, so a filtered run prints just the complete
            // lines.
            if (!reporter.rates.count(ours) || !reporter.rates.count(base)) continue;
            double a = reporter.rates[ours], b = reporter.rates[base];
            // RDC/zlib divides the two rates: 600 against 200 MB/s prints 3.00. The last two
            // columns are sizes, where smaller is better, and they agree between the compress and
            // decompress lines if the packing gives the same output each time.
            std::printf("%-10s %-11s %10.0f %11.0f %8.2f %9.3f %10.3f\n", kind, direction, a / 1e6,
                        b / 1e6, a / b, reporter.ratios[ours], reporter.ratios[base]);
        }
    return 0;
}
