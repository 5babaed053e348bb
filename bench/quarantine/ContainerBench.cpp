// Container write and read throughput beside the same work done by the standard
// tools in a pipe: `gzip -6 | openssl enc -aes-256-cbc` to write, and
// `openssl enc -d | gzip -d` to read, on the same 1 MiB and 50 MiB files of random
// bytes and of text. Wall-clock time, since the pipeline's work is in child
// processes. The ratio table at the end is the figure: container MB/s over pipe MB/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "quarantine/SafeCopy.h"

namespace {

namespace fs = std::filesystem;

// Nineteen bytes reach SetEncrKey: Writer passes sizeof kKey - 1, which leaves out the terminating
// zero.
const U8 kKey[] = "benchmark store key";
const char* const kKinds[] = {"random", "text"};

// One temporary directory holds the source files, the containers and the outputs of the pipes. dir
// ends in a slash, so callers append a bare file name to it. The destructor removes the whole
// tree, so a file that a benchmark leaves behind goes with it.
struct Workspace {
    std::string dir;
    std::map<std::string, std::string> sources;  // "<kind>/<MiB>" -> path

    Workspace() {
        // mkdtemp replaces the XXXXXX in place, so the path has to sit in a writable string; dir
        // is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "container-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern + "/";
        // The shift turns MiB into bytes: 1 << 20 is 1,048,576 and 50 << 20 is 52,428,800.
        for (size_t mib : {1u, 50u})
            for (const char* kind : kKinds) sources[key(kind, mib)] = makeSource(kind, mib << 20);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The constructor and the benchmarks must build their keys here alike: the lookups use
    // operator[], which would answer an unknown key with a new, empty path.
    static std::string key(const char* kind, size_t mib) {
        return std::string(kind) + "/" + std::to_string(mib);
    }

    std::string makeSource(const char* kind, size_t size) {
        std::string path = dir + kind + "-" + std::to_string(size);
        // The fixed seed makes every run measure the same bytes, so figures from different runs
        // can be compared.
        std::mt19937 gen(42);
        std::string bytes;
        bytes.reserve(size);
        if (std::string(kind) == "random") {
            while (bytes.size() < size) bytes.push_back(static_cast<char>(gen()));
        } else {
            // Words drawn from a small vocabulary: compresses about as well as prose.
            static const char* words[] = {
                "quarantine", "the",    "file",   "was",  "moved",  "into",  "a",       "bin",
                "and",        "its",    "record", "kept", "for",    "later", "restore", "of",
                "content",    "threat", "name",   "scan", "report", "user",  "system",  "library"};
            // The last word may run past the wanted size; the resize below cuts the text to
            // exactly size bytes.
            while (bytes.size() < size) {
                bytes += words[gen() % (sizeof words / sizeof *words)];
                bytes += gen() % 12 == 0 ? '\n' : ' ';
            }
            bytes.resize(size);
        }
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed to a reader.
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// Built on the first call. Each benchmark makes that call ahead of its timing loop, so making the
// sources is not part of a measured time.
Workspace& workspace() {
    static Workspace w;
    return w;
}

// Owns one CISafeCopy handle with its bin location and key already set, so a Writer that exists is
// ready to store and restore. Functions take it by reference because its destructor deletes the
// handle.
struct Writer {
    CISafeCopy* w = new_CISafeCopy();
    Writer() {
        if (!w || SetRecycleBinLoc(w, workspace().dir.c_str()) != KL_OK ||
            SetEncrKey(w, kKey, sizeof kKey - 1) != KL_OK)
            abort();
    }
    ~Writer() { delete_CISafeCopy(w); }
};

// What a later restore needs: the container's name inside the bin and the digest that SafeCopyFile
// filled in, which BM_ContainerRead hands back to SafeRestoreFile.
struct Stored {
    std::string name;
    U8 sha[CISAFECOPY_SHA_SIZE];
};

// Opening the source is part of the measured write, as it is for gzip in the pipe. The descriptor
// closes when fd goes out of scope.
Stored writeContainer(Writer& writer, const std::string& source) {
    foundation::UniqueFd fd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    char name[CISAFECOPY_NAME_SIZE];
    Stored s;
    if (SafeCopyFile(writer.w, fd.get(), name, s.sha, nullptr) != KL_OK) abort();
    s.name = name;
    return s;
}

// The shell reports the status of the last command of a pipeline, so this check sees openssl when
// writing and gzip when reading.
void run(const std::string& command) {
    if (system(command.c_str()) != 0) abort();
}

std::string pipeWrite(const std::string& source, const std::string& out) {
    return "gzip -6 -c '" + source +
           "' | openssl enc -aes-256-cbc -md sha256 -pass pass:bench -out '" + out +
           "' 2>/dev/null";
}

// The cipher, digest and password must stay the same as in pipeWrite, or openssl derives another
// key and gzip gets bytes it cannot unpack.
std::string pipeRead(const std::string& in, const std::string& out) {
    return "openssl enc -d -aes-256-cbc -md sha256 -pass pass:bench -in '" + in +
           "' 2>/dev/null | gzip -d -c > '" + out + "'";
}

void BM_ContainerWrite(benchmark::State& state, const char* kind, size_t mib) {
    Writer writer;
    const std::string& source = workspace().sources[Workspace::key(kind, mib)];
    for (auto _ : state) {
        Stored s = writeContainer(writer, source);
        // The container is deleted with the clock stopped, so the bin does not grow from one
        // iteration to the next and the deletion costs the result nothing.
        state.PauseTiming();
        unlink((workspace().dir + s.name).c_str());
        state.ResumeTiming();
    }
    // Counts source bytes, not stored bytes: 3 iterations of 50 MiB give 157,286,400. All four
    // benchmarks count this way, which makes their rates comparable however well the content
    // compresses.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}

void BM_PipeWrite(benchmark::State& state, const char* kind, size_t mib) {
    const std::string& source = workspace().sources[Workspace::key(kind, mib)];
    const std::string out = workspace().dir + "pipe.enc";
    // Each pass overwrites the same output file, so one unlink after the loop is enough. The time
    // includes starting the shell and both programs.
    for (auto _ : state) run(pipeWrite(source, out));
    unlink(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}

void BM_ContainerRead(benchmark::State& state, const char* kind, size_t mib) {
    Writer writer;
    // Written once, outside the loop: only the restore is measured.
    Stored s = writeContainer(writer, workspace().sources[Workspace::key(kind, mib)]);
    const std::string target = workspace().dir + "restored";
    for (auto _ : state) {
        if (SafeRestoreFile(writer.w, s.name.c_str(), target.c_str(), s.sha) != KL_OK) abort();
        state.PauseTiming();
        // Removing the target untimed lets each restore start with no file in its place.
        unlink(target.c_str());
        state.ResumeTiming();
    }
    unlink((workspace().dir + s.name).c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}

void BM_PipeRead(benchmark::State& state, const char* kind, size_t mib) {
    const std::string enc = workspace().dir + "pipe.enc", out = workspace().dir + "pipe.out";
    // The input comes from the same pipeline that BM_PipeWrite measures, run once before the
    // timing.
    run(pipeWrite(workspace().sources[Workspace::key(kind, mib)], enc));
    for (auto _ : state) run(pipeRead(enc, out));
    unlink(enc.c_str());
    unlink(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}

// Collects MB/s per run name for the ratio table, and prints the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // The library derives bytes_per_second from SetBytesProcessed. The division gives
            // decimal megabytes: 50 MiB in half a second is 104.9 MB/s.
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value / 1e6;
        }
    }
    std::map<std::string, double> rates;
};

void registerAll() {
    for (size_t mib : {1u, 50u})
        for (const char* kind : kKinds) {
            // All four benchmarks of a case share this suffix; main finds the pipe's partner of a
            // container run by swapping the front of the name.
            std::string suffix = std::string("/") + kind + "/" + std::to_string(mib) + "MiB";
            // The count becomes part of the run's name, so the container and pipe runs of a case
            // need the same one or main finds no pair.
            int iterations = mib == 1 ? 30 : 3;
            benchmark::RegisterBenchmark(("ContainerWrite" + suffix).c_str(), BM_ContainerWrite,
                                         kind, mib)
                ->UseRealTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("PipeWrite" + suffix).c_str(), BM_PipeWrite, kind, mib)
                ->UseRealTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("ContainerRead" + suffix).c_str(), BM_ContainerRead, kind,
                                         mib)
                ->UseRealTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("PipeRead" + suffix).c_str(), BM_PipeRead, kind, mib)
                ->UseRealTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n%-22s %12s %12s %8s\n", "case", "container", "pipe", "ratio");
    for (const auto& [name, rate] : reporter.rates) {
        for (const char* op : {"Write", "Read"}) {
            std::string prefix = std::string("Container") + op;
            // Passes over the pipe entries and the other operation, so each container run is
            // printed under one op at most.
            if (name.rfind(prefix, 0) != 0) continue;
            // For "ContainerWrite/random/1MiB/..." this keeps "/random/1MiB/...". The label
            // printed below is cut just after "MiB" and reads "Write/random/1MiB".
            std::string rest = name.substr(prefix.size());
            // Names carry "/real_time" and the iteration count after the case.
            auto pipe = reporter.rates.find("Pipe" + std::string(op) + rest);
            // A filter on the command line can leave out the pipe run; the row is then dropped, as
            // there is nothing to divide by.
            if (pipe == reporter.rates.end()) continue;
            printf("%-22s %9.1f MB/s %7.1f MB/s %7.2fx\n",
                   (op + rest.substr(0, rest.find("MiB") + 3)).c_str(), rate, pipe->second,
                   rate / pipe->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
