// Files per second of the scanner over a tree of 200,000 small files made here,
// beside an nftw walker with lstat and find (walking), and beside clamscan -r with
// an equivalent one-signature database (scanning); and the time to scan a copy of
// /usr/include beside grep -rF with the same one pattern; all in the same run, with
// the ratios printed at the end. vesk runs as a user runs it: its own process, the
// engine loaded from the root's library path.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kTop = 20, kSub = 10, kPerDir = 1000;  // 200,000 files
constexpr long kFiles = static_cast<long>(kTop) * kSub * kPerDir;
// Goes into one file of the tree and one of the header copy, and in hex into both signature
// databases, so every scanner looks for the same bytes.
const std::string kMarker = "ZELMOR-VESK-TEST-SIGNATURE-7f3a";

// The loop variable is unsigned so that a byte of 0x80 or more cannot become a negative index
// after the shift. 'Z' (0x5a) gives "5a".
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Lowest byte first, whatever the machine's own order: le32(2) is 02 00 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Builds the zmext.dat that vesk finds under the root: a header of 8 + 4 + 84 + 4 = 100 bytes,
// then the number of records and the records themselves.
std::string container() {
    std::string s =
        "ZMEXTDAT" + le32(1) + std::string(84, '\0') + std::string("\xea\x07\x0c\x01", 4);
    // The tree's files end in .txt, which is not in this list; adding TXT would change what
    // BM_VeskWalk measures.
    const std::pair<std::string, std::string> records[] = {{"version", "1.0\n"},
                                                           {"extlist", "EXE\nCOM\n"}};
    // Must equal the number of entries in records.
    s += le32(2);
    // Each record is a one-byte name length, the name, a four-byte data length and the data.
    // "version" takes 1 + 7 + 4 + 4 = 16 bytes.
    for (const auto& [name, data] : records)
        s +=
            static_cast<char>(name.size()) + name + le32(static_cast<uint32_t>(data.size())) + data;
    return s;
}

// Everything the benchmarks share on disk: the tree to scan, a private root for vesk, the database
// for clamscan and, when asked for, the header copy. include stays empty until that copy is
// complete. The destructor removes it all.
struct Setup {
    std::string dir, tree, root, clamDb, include;
    bool ok = true;

    Setup() {
        char tmpl[] = "/tmp/zelmor-vesk-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        tree = dir + "/tree";
        root = dir + "/root";
        std::string lib = root + "/opt/zelmor/lib";
        std::string vdl = root + "/var/lib/zelmor/VDL";
        std::filesystem::create_directories(lib);
        std::filesystem::create_directories(vdl);
        // The link puts the library named at build time where vesk looks under its root, so the
        // benchmark uses that engine and not an installed one.
        std::filesystem::create_symlink(ZELMOR_TESK_LIBRARY, lib + "/libtesk.so");
        std::ofstream(vdl + "/zmext.dat", std::ios::binary) << container();
        char date[16];
        time_t now = time(nullptr);
        strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
        std::ofstream(vdl + "/bench.ide")
            << "ZSIG 1 " << date << "\nsig Test/Marker pattern=" << hex(kMarker) << "\n";
        clamDb = dir + "/bench.ndb";
        // The fields are name, target type, offset and pattern: 0 means any file type and * any
        // offset, so the marker counts wherever it stands.
        std::ofstream(clamDb) << "Test.Marker:0:*:" << hex(kMarker) << "\n";
        std::string body(96, 'a');
        body += "\n";
        for (int t = 0; t < kTop; ++t)
            for (int s = 0; s < kSub; ++s) {
                std::string d = tree + "/t" + std::to_string(t) + "/s" + std::to_string(s);
                std::filesystem::create_directories(d);
                for (int f = 0; f < kPerDir; ++f) {
                    std::string p = d + "/f" + std::to_string(f) + ".txt";
                    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0) {
                        // The constructor still completes, so the destructor will remove the
                        // partial tree; benchmarks that look at ok report the failure.
                        ok = false;
                        return;
                    }
                    // Only t0/s0/f0.txt holds the marker. The others hold 97 harmless bytes, so a
                    // full scan has exactly one thing to find, and its exit status shows whether
                    // it did.
                    const std::string& data = (t == 0 && s == 0 && f == 0) ? kMarker : body;
                    // The write stands on the left so that it runs even after an earlier failure;
                    // the old ok on the right keeps a failure from being forgotten.
                    ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                         ok;
                    close(fd);
                }
            }
    }
    ~Setup() { std::filesystem::remove_all(dir); }

    // A copy of the system's headers with the marker in one file, made once.
    bool includeCopy() {
        // A failed attempt leaves include empty, so the next benchmark that needs the copy tries
        // again.
        if (!include.empty()) return true;
        namespace fs = std::filesystem;
        std::error_code ec;
        // Links are copied as links, so the copy does not pull in what they point to.
        fs::copy("/usr/include", dir + "/include",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) return false;
        std::ofstream(dir + "/include/zz-marker.h") << "/* " << kMarker << " */\n";
        // Set last: a path here means that both the headers and the marker file are in place.
        include = dir + "/include";
        return true;
    }
};

// Built by the first benchmark that runs, before its loop, so making 200,000 files is not timed.
// The directory lives until the program exits.
Setup& setup() {
    static Setup s;
    return s;
}

// A global because nftw hands its callback no pointer of the caller's.
long gFiles = 0;

int countRegular(const char*, const struct stat* st, int type, struct FTW*) {
    // FTW_F covers other things than directories and links, such as devices, so the mode is
    // checked as well. Returning 0 keeps the walk going.
    if (type == FTW_F && S_ISREG(st->st_mode)) ++gFiles;
    return 0;
}

// The walk every scanner must do at least: nftw without following links (lstat).
long nftwWalk(const std::string& dir) {
    gFiles = 0;
    // 64 is the most directories nftw may hold open at once. A failed walk returns -1, which
    // cannot equal kFiles, so the callers' count check catches it.
    if (nftw(dir.c_str(), countRegular, 64, FTW_PHYS) != 0) return -1;
    return gFiles;
}

// Rates by benchmark, for the ratios printed at the end.
std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// Runs a program with its output thrown away; its exit status, or -1.
int runQuiet(const std::vector<std::string>& args, const std::string& zelmorRoot = "") {
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit whenever it cannot go on. A plain exit would run the
        // destructors of its inherited statics, and Setup's would delete the tree under the
        // parent.
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        // Set in the child only, so the benchmark's own environment and the other programs it
        // starts are unaffected.
        if (!zelmorRoot.empty()) setenv("ZELMOR_ROOT", zelmorRoot.c_str(), 1);
        // execvp wants a null-terminated array of writable pointers. They point into args, which
        // lives until the new program replaces this one.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. 127 is the shell's own status for a missing command and
        // matches none of the statuses that the benchmarks accept.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal has no exit status and gives -1, so it cannot pass for a
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the body `state.iterations()` times and records runs per second.
template <class F>
void timed(benchmark::State& state, const char* name, double perRun, const char* unit, F&& body) {
    // perRun is how many units one run handles: kFiles for the tree, 1 for the header copy. Three
    // runs over 200,000 files in 1.5 s are recorded as 400,000 per second. A total of zero seconds
    // records nothing, and the ratio is then left out.
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (seconds > 0) rates()[name] = perRun * static_cast<double>(state.iterations()) / seconds;
    // The same amount given to the library, which divides it by its own elapsed time for the usual
    // report.
    state.counters[unit] = benchmark::Counter(perRun * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// For BM_Find, which adds nothing to rates() and so shows up in the usual report but not among the
// ratios.
void rate(benchmark::State& state) {
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_NftwLstatWalker(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) state.SkipWithError("tree not made");
    timed(state, "nftw", kFiles, "files_per_s", [&] {
        // The count proves that the whole tree was walked; a walk cut short would look fast.
        if (nftwWalk(s.tree) != kFiles) state.SkipWithError("wrong file count");
    });
}

void BM_Find(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state)
        if (runQuiet({"find", s.tree, "-type", "f"}) != 0) state.SkipWithError("find failed");
    rate(state);
}

// The walk alone: no file's extension is on the list, so the engine is asked
// about every file and opens none.
void BM_VeskWalk(benchmark::State& state) {
    Setup& s = setup();
    timed(state, "vesk walk", kFiles, "files_per_s", [&] {
        // Status 0 is expected although the marker is in the tree, because its file is not opened.
        // The same tree without -nall must give 3, as BM_VeskScan checks.
        if (runQuiet({VESK_PROGRAM, "-ss", "-nall", s.tree}, s.root) != 0)
            state.SkipWithError("vesk failed");
    });
}

void BM_VeskScan(benchmark::State& state) {
    Setup& s = setup();
    timed(state, "vesk scan", kFiles, "files_per_s", [&] {
        // 3 is the status expected when the marker is found, so a scan that skipped its file is
        // not counted as a fast one.
        if (runQuiet({VESK_PROGRAM, "-ss", s.tree}, s.root) != 3)
            state.SkipWithError("vesk missed the marker");
    });
}

// Real data: every header, every byte read; links are not followed by either.
bool haveIncludeCopy(benchmark::State& state, Setup& s) {
    // Called before the timing loop, so the copying is not measured. On false the caller must
    // return without starting its loop.
    if (s.includeCopy()) return true;
    state.SkipWithError("no /usr/include to copy");
    return false;
}

void BM_GrepInclude(benchmark::State& state) {
    Setup& s = setup();
    if (!haveIncludeCopy(state, s)) return;
    // Counted in trees, since the number of headers differs between machines.
    timed(state, "grep include", 1, "trees_per_s", [&] {
        if (runQuiet({"grep", "-rF", "-q", kMarker, s.include}) != 0)
            state.SkipWithError("grep missed the marker");
    });
}

void BM_VeskScanInclude(benchmark::State& state) {
    Setup& s = setup();
    if (!haveIncludeCopy(state, s)) return;
    timed(state, "vesk include", 1, "trees_per_s", [&] {
        if (runQuiet({VESK_PROGRAM, "-ss", "-all", "--no-follow-symlinks", s.include}, s.root) != 3)
            state.SkipWithError("vesk missed the marker");
    });
}

void BM_Clamscan(benchmark::State& state) {
    Setup& s = setup();
    // A trial run: when the program is missing, runQuiet gives 127 and the benchmark is skipped
    // without touching the tree.
    if (runQuiet({"clamscan", "--version"}) != 0) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    timed(state, "clamscan", kFiles, "files_per_s", [&] {
        // clamscan exits with 1 when it has found something, 0 when it has not and 2 on an error,
        // so only 1 will do.
        if (runQuiet({"clamscan", "-r", "--no-summary", "--infected", "-d", s.clamDb, s.tree}) != 1)
            state.SkipWithError("clamscan missed the marker");
    });
}

BENCHMARK(BM_NftwLstatWalker)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskWalk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Clamscan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepInclude)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskScanInclude)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two bodies timed in turns (the order swapped each iteration), so that both see
// the machine alike however its load changes: the rates are kept under both names.
template <class A, class B>
void paired(benchmark::State& state, const std::string& a, const std::string& b, double perRun,
            A&& runA, B&& runB) {
    double ta = 0, tb = 0;
    bool aFirst = true;
    // Times one call of a body. Each body has its own sum, so neither one's cost enters the
    // other's rate.
    auto clock = [](auto&& body) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        if (aFirst) {
            ta += clock(runA);
            tb += clock(runB);
        } else {
            tb += clock(runB);
            ta += clock(runA);
        }
        aFirst = !aFirst;
    }
    const double n = static_cast<double>(state.iterations());
    if (ta > 0) rates()[a] = perRun * n / ta;
    if (tb > 0) rates()[b] = perRun * n / tb;
    // These are finished rates, without kIsRate: the library's elapsed time covers both bodies
    // together and would be wrong for either. The floor of 1e-9 keeps the division from meeting a
    // zero.
    state.counters[a] = perRun * n / std::max(ta, 1e-9);
    state.counters[b] = perRun * n / std::max(tb, 1e-9);
}

void BM_VeskWalkAndNftwInTurns(benchmark::State& state) {
    Setup& s = setup();
    paired(
        state, "vesk walk, in turns", "nftw, in turns", kFiles,
        [&] {
            if (runQuiet({VESK_PROGRAM, "-ss", "-nall", s.tree}, s.root) != 0)
                state.SkipWithError("vesk failed");
        },
        [&] {
            if (nftwWalk(s.tree) != kFiles) state.SkipWithError("wrong file count");
        });
}
// An even number of iterations lets each side go first twice.
BENCHMARK(BM_VeskWalkAndNftwInTurns)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// This build beside the earlier one of VESK_BEFORE, in turns.
void registerBefore() {
    const char* before = getenv("VESK_BEFORE");
    // Without a program named in VESK_BEFORE nothing is registered, and the three ratios that need
    // it are not printed.
    if (!before || !*before) return;
    const std::string b = before;
    // The path is captured by value: the benchmarks run from main after this function has
    // returned, when b and the environment pointer's scope are gone.
    auto walk = [b](benchmark::State& state) {
        Setup& s = setup();
        paired(
            state, "vesk walk, this build", "vesk walk, before", kFiles,
            [&] {
                runQuiet({VESK_PROGRAM, "-ss", "-nall", s.tree}, s.root);
            },
            [&] {
                runQuiet({b, "-ss", "-nall", s.tree}, s.root);
            });
    };
    auto scan = [b](benchmark::State& state) {
        Setup& s = setup();
        paired(
            state, "vesk scan, this build", "vesk scan, before", kFiles,
            [&] {
                runQuiet({VESK_PROGRAM, "-ss", s.tree}, s.root);
            },
            [&] {
                runQuiet({b, "-ss", s.tree}, s.root);
            });
    };
    auto include = [b](benchmark::State& state) {
        Setup& s = setup();
        if (!haveIncludeCopy(state, s)) return;
        paired(
            state, "vesk include, this build", "vesk include, before", 1,
            [&] {
                runQuiet({VESK_PROGRAM, "-ss", "-all", "--no-follow-symlinks", s.include}, s.root);
            },
            [&] {
                runQuiet({b, "-ss", "-all", "--no-follow-symlinks", s.include}, s.root);
            });
    };
    // Each lambda has a type of its own; std::function gives them a common one so that a single
    // loop can register them.
    const std::pair<const char*, std::function<void(benchmark::State&)>> pairs[] = {
        {"BM_VeskWalkBesideBefore", walk},
        {"BM_VeskScanBesideBefore", scan},
        {"BM_VeskScanIncludeBesideBefore", include}};
    for (const auto& [name, fn] : pairs)
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

void ratio(const char* what, const char* ours, const char* baseline) {
    auto& r = rates();
    // count is asked first because r[...] would insert a zero entry. If either side was filtered
    // out, skipped or not registered, the line is simply left out.
    if (!r.count(ours) || !r.count(baseline) || r[baseline] <= 0) return;
    printf("%-52s %8.3f  (%s %.4g/s, %s %.4g/s)\n", what, r[ours] / r[baseline], ours, r[ours],
           baseline, r[baseline]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then.
    registerBefore();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nratios (ours / baseline, higher is better)\n");
    // The last two arguments must match, letter for letter, the names given to timed or paired; a
    // name that differs makes its line vanish without an error.
    ratio("walk only, 200,000 files, vs nftw with lstat", "vesk walk", "nftw");
    ratio("scan, copy of /usr/include, vs grep -rF", "vesk include", "grep include");
    ratio("scan, 200,000 small files, vs clamscan -r", "vesk scan", "clamscan");
    ratio("walk only, in turns with nftw with lstat", "vesk walk, in turns", "nftw, in turns");
    ratio("walk only, this build vs VESK_BEFORE, in turns", "vesk walk, this build",
          "vesk walk, before");
    ratio("scan, 200,000 small files, this build vs VESK_BEFORE", "vesk scan, this build",
          "vesk scan, before");
    ratio("scan, /usr/include, this build vs VESK_BEFORE", "vesk include, this build",
          "vesk include, before");
    return 0;
}
