// Files per second of the scanner over a tree of 200,000 small files made here,
// beside an lstat walker and find (walking), and beside clamscan -r with an
// equivalent one-signature database (scanning), in the same run. vesk runs as a
// user runs it: its own process, the engine loaded from the root's library path.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kTop = 20, kSub = 10, kPerDir = 1000;  // 200,000 files
constexpr long kFiles = static_cast<long>(kTop) * kSub * kPerDir;
const std::string kMarker = "ZELMOR-VESK-TEST-SIGNATURE-7f3a";

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string container() {
    std::string s =
        "ZMEXTDAT" + le32(1) + std::string(84, '\0') + std::string("\xea\x07\x0c\x01", 4);
    const std::pair<std::string, std::string> records[] = {{"version", "1.0\n"},
                                                           {"extlist", "EXE\nCOM\n"}};
    s += le32(2);
    for (const auto& [name, data] : records)
        s +=
            static_cast<char>(name.size()) + name + le32(static_cast<uint32_t>(data.size())) + data;
    return s;
}

struct Setup {
    std::string dir, tree, root, clamDb;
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
        std::filesystem::create_symlink(ZELMOR_TESK_LIBRARY, lib + "/libtesk.so");
        std::ofstream(vdl + "/zmext.dat", std::ios::binary) << container();
        char date[16];
        time_t now = time(nullptr);
        strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
        std::ofstream(vdl + "/bench.ide")
            << "ZSIG 1 " << date << "\nsig Test/Marker pattern=" << hex(kMarker) << "\n";
        clamDb = dir + "/bench.ndb";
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
                        ok = false;
                        return;
                    }
                    const std::string& data = (t == 0 && s == 0 && f == 0) ? kMarker : body;
                    ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                         ok;
                    close(fd);
                }
            }
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
    static Setup s;
    return s;
}

long lstatWalk(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    long files = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files += lstatWalk(p);
        else if (S_ISREG(st.st_mode))
            ++files;
    }
    closedir(d);
    return files;
}

// Runs a program with its output thrown away; its exit status, or -1.
int runQuiet(const std::vector<std::string>& args, const std::string& zelmorRoot = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        if (!zelmorRoot.empty()) setenv("ZELMOR_ROOT", zelmorRoot.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void rate(benchmark::State& state) {
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_LstatWalker(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) state.SkipWithError("tree not made");
    for (auto _ : state)
        if (lstatWalk(s.tree) != kFiles) state.SkipWithError("wrong file count");
    rate(state);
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
    for (auto _ : state)
        if (runQuiet({VESK_PROGRAM, "-ss", "-nall", s.tree}, s.root) != 0)
            state.SkipWithError("vesk failed");
    rate(state);
}

void BM_VeskScan(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state)
        if (runQuiet({VESK_PROGRAM, "-ss", s.tree}, s.root) != 3)
            state.SkipWithError("vesk missed the marker");
    rate(state);
}

void BM_Clamscan(benchmark::State& state) {
    Setup& s = setup();
    if (runQuiet({"clamscan", "--version"}) != 0) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    for (auto _ : state)
        if (runQuiet({"clamscan", "-r", "--no-summary", "--infected", "-d", s.clamDb, s.tree}) != 1)
            state.SkipWithError("clamscan missed the marker");
    rate(state);
}

BENCHMARK(BM_LstatWalker)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskWalk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Clamscan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
