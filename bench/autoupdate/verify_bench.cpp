// Checking an update folder's files against their listed digests, beside the
// system's sha1sum over the same files (the baseline: both read and hash every
// byte once). 2,000 files of 100 KiB, about 200 MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "autoupdate/verify/VerificationTool.h"

namespace fs = std::filesystem;

namespace {

// Times VerificationTool's file check and a sha1sum shell command over one shared set of generated
// files. Folder writes the files, takes their digests from sha1sum and removes the directory at
// program exit. Both benchmarks reach it through folder(), which builds it on the first call,
// ahead of the timed loop, so the set-up is not measured.
constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 100 * 1024;

struct Folder {
    std::string dir;
    std::vector<VerificationTool::file_info> files;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "zelmor-verify-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern + "/";
        // The fixed seed gives the same file contents on every run.
        std::mt19937 rng(7);
        std::string bytes(kFileBytes, '\0');
        for (int i = 0; i < kFiles; ++i) {
            for (auto& c : bytes) c = static_cast<char>(rng());
            VerificationTool::file_info f;
            f.path = "f" + std::to_string(i);
            std::ofstream(dir + f.path, std::ios::binary) << bytes;
            files.push_back(f);
        }
        // The listed digests are the ones the checker computes: take them from sha1sum.
        std::string out = dir + "../sums";
        if (std::system(("cd " + dir + " && sha1sum f* > " + out).c_str()) != 0) abort();
        std::ifstream sums(out);
        std::string digest, name;
        // The shell sorts f* by name (f0, f1, f10, ...), not in the order of creation, so each
        // digest is matched to its entry by name rather than by position.
        while (sums >> digest >> name)
            for (auto& f : files)
                if (f.path == name) f.sha1 = digest;
    }
    // The trailing slash in dir matters here: parent_path() of "/tmp/x/" is "/tmp/x", the folder
    // itself. Without the slash it would be "/tmp", and that would be removed.
    ~Folder() { fs::remove_all(fs::path(dir).parent_path()); }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_VerifyFiles(benchmark::State& state) {
    auto& f = folder();
    for (auto _ : state)
        for (const auto& file : f.files)
            if (file.verify_file(f.dir) != VerificationTool::kDigestMatches)
                state.SkipWithError("digest differs");
    // One iteration covers 2000 * 102400 = 204,800,000 bytes.
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_VerifyFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha1sumBaseline(benchmark::State& state) {
    auto& f = folder();
    std::string command = "cd " + f.dir + " && sha1sum f* > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha1sum failed");
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_Sha1sumBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
