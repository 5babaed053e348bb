// The engine's scan rate over the same 100 MiB of text with 10 and with 10,000
// signatures, beside grep -F -f with the same patterns, in the same run. The
// engine runs as the scanner runs it: loaded from its library, data from a
// directory, the file read through ScanFile.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tesk/tesk_interface.h"

namespace {

constexpr size_t kDataBytes = 100u << 20;

// Each byte becomes two lower-case digits, high half first, so "q" (0x71) gives "71". The loop
// variable is unsigned: a plain char above 0x7f could be negative and index outside the digit
// table.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Words of lower-case letters that the text below never holds (it has no "q").
std::string pattern(std::mt19937& rng) {
    // The leading "q" counts towards the length, so a pattern has 12 to 20 characters.
    std::string p = "q";
    size_t n = 12 + rng() % 9;
    while (p.size() < n) p += static_cast<char>('a' + rng() % 26);
    return p;
}

struct Setup {
    std::string dir;
    std::string dataFile;

    Setup() {
        char tmpl[] = "/tmp/zelmor-tesk-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal.
        dir = mkdtemp(tmpl);
        dataFile = dir + "/data.txt";
        // The fixed seed gives the same text and patterns in each run. The patterns are drawn from
        // this generator after the text, so a change to the text loop changes them too.
        std::mt19937 rng(42);
        std::string text;
        text.reserve(kDataBytes);
        static const char letters[] = "abcdefghijklmnoprstuvwxyz";  // no q
        while (text.size() < kDataBytes) {
            size_t word = 2 + rng() % 9;
            for (size_t i = 0; i < word; ++i) text += letters[rng() % 25];
            text += (rng() % 12 == 0) ? '\n' : ' ';
        }
        // The last word and its separator can run up to 10 bytes past the target. Cutting them off
        // makes the file exactly kDataBytes long, the size both benchmarks report.
        text.resize(kDataBytes);
        std::ofstream(dataFile, std::ios::binary) << text;
        for (int count : {10, 10000}) {
            std::string vdl = dir + "/vdl" + std::to_string(count);
            std::filesystem::create_directories(vdl);
            std::ofstream pats(dir + "/patterns" + std::to_string(count) + ".txt");
            std::ofstream sigs(vdl + "/main.vdl");
            char date[16];
            time_t now = time(nullptr);
            strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
            sigs << "ZSIG 1 " << date << "\n";
            for (int i = 0; i < count; ++i) {
                // One pattern goes to both files, plain for grep and in hex for the engine, so
                // both search for the same set.
                std::string p = pattern(rng);
                pats << p << "\n";
                sigs << "sig Bench/" << i << " type=1 pattern=" << hex(p) << "\n";
            }
            std::ofstream(vdl + "/zmext.dat", std::ios::binary) << container();
        }
    }
    ~Setup() { std::filesystem::remove_all(dir); }

    // Builds 8 + 4 + 84 + 4 + 4 = 104 bytes. The explicit lengths matter: without them a literal
    // would end at its first zero byte.
    static std::string container() {
        std::string s = "ZMEXTDAT";
        s += std::string("\x01\0\0\0", 4);
        s += std::string(84, '\0');
        s += std::string("\xea\x07\x01\x01", 4);
        s += std::string(4, '\0');
        return s;
    }
};

// Built on the first call, ahead of the timed loops, then shared by all runs. The directory is
// removed at normal process exit.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_EngineScan(benchmark::State& state) {
    Setup& s = setup();
    void* lib = dlopen(ZELMOR_TESK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto getClass = reinterpret_cast<DllGetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
    IVeskClassFactory2* f = nullptr;
    ITESK4* e = nullptr;
    getClass(&ZELMOR_CLASSID_TESK, &IID_IClassFactory, reinterpret_cast<void**>(&f));
    f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&e));
    e->lpVtbl->InitialiseForClient(e, "bench");
    // The argument names a directory that Setup made, so each Arg below needs its count in Setup's
    // list too.
    std::string vdl = s.dir + "/vdl" + std::to_string(state.range(0));
    e->lpVtbl->SetConfigValue(e, "IdeDir", ZELMOR_TYPE_STRING, vdl.c_str());
    if (e->lpVtbl->CheckVirusData(e) < 0) state.SkipWithError("virus data not loaded");
    for (auto _ : state) {
        HRESULT r =
            e->lpVtbl->ScanFile(e, s.dataFile.c_str(), &ZELMOR_IID_ENUM_VESKRESULTS, nullptr);
        if (r != 0) state.SkipWithError("unexpected scan result");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kDataBytes));
    // The object's code lives in the library, so it is shut down and released before dlclose.
    e->lpVtbl->Shutdown(e);
    e->lpVtbl->Release(e);
    dlclose(lib);
}

void BM_GrepFixedStrings(benchmark::State& state) {
    Setup& s = setup();
    std::string pats = s.dir + "/patterns" + std::to_string(state.range(0)) + ".txt";
    for (auto _ : state) {
        // Each iteration pays for starting grep and reading its patterns, while the engine is set
        // up once outside its loop.
        pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout)) _exit(126);
            execlp("grep", "grep", "-F", "-c", "-f", pats.c_str(), s.dataFile.c_str(),
                   static_cast<char*>(nullptr));
            // _exit skips the static destructors; a plain exit here would run ~Setup in the child
            // and delete the data.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // grep returns 1 when nothing matches, which is the expected outcome here. Higher codes
        // are errors, including 126 and 127 from the child above.
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) state.SkipWithError("grep failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kDataBytes));
}

BENCHMARK(BM_EngineScan)
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Wall time is needed because the work happens in a child, whose CPU time is not counted as this
// process's own.
BENCHMARK(BM_GrepFixedStrings)
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
