// Moving a 200 MiB update file, beside the tools that do the same job:
// - from nginx on 127.0.0.1: lk_url_get without a check beside `curl -o`, and with
//   the size and keyed-checksum check beside the keyed checksum alone over the
//   bytes in memory (the checksum bounds what a checked transfer can reach);
// - between local folders: lk_url_get's copy beside `cp`.
// nginx runs as one process of this program's own, on a configuration in a
// temporary folder, and is ended by its pid.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "autoupdate/Catalogue.h"
#include "autoupdate/Download.h"
#include "autoupdate/UpdateKeys.h"

namespace fs = std::filesystem;
using namespace autoupdate;

namespace {

constexpr size_t kFileBytes = size_t{200} << 20;
constexpr const char* kNginx = "/usr/sbin/nginx";

int freeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

struct Setup {
    std::string dir;
    std::string file;  // the source, also served as /big
    std::string bytes;
    uint32_t checksum = 0;
    int port = 0;
    pid_t nginx = -1;
    std::unique_ptr<Downloader> downloader;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "zelmor-download-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern;
        fs::create_directories(dir + "/www");
        fs::create_directories(dir + "/out");
        bytes.resize(kFileBytes);
        std::mt19937_64 rng(11);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&bytes[i], &v, 8);
        }
        file = dir + "/www/big";
        std::ofstream(file, std::ios::binary) << bytes;
        checksum = catalogueChecksum(bytes, updateKeys().catalogue);

        port = freeLoopbackPort();
        std::string conf = dir + "/nginx.conf";
        std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                            << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
                            << "events { worker_connections 64; }\n"
                            << "http { access_log off; sendfile on; tcp_nopush on;\n"
                            << "  client_body_temp_path " << dir << "/t1; proxy_temp_path " << dir
                            << "/t2; fastcgi_temp_path " << dir << "/t3; uwsgi_temp_path " << dir
                            << "/t4; scgi_temp_path " << dir << "/t5;\n"
                            << "  server { listen 127.0.0.1:" << port << "; root " << dir
                            << "/www; } }\n";
        nginx = fork();
        if (nginx == 0) {
            execl(kNginx, kNginx, "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                  conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it accepts; gives up when nginx ended instead.
        for (;;) {
            if (accepts(port)) break;
            int status;
            if (waitpid(nginx, &status, WNOHANG) == nginx) {
                fprintf(stderr, "nginx did not start; see %s/error.log\n", dir.c_str());
                abort();
            }
            usleep(10000);
        }
        DownloadSettings s;
        downloader = std::make_unique<Downloader>(s);
    }
    ~Setup() {
        if (nginx > 0) {
            kill(nginx, SIGTERM);
            waitpid(nginx, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big"; }
};

Setup& setup() {
    static Setup s;
    return s;
}

void run(benchmark::State& state, UrlGetRequest r) {
    UrlGetResult result;
    for (auto _ : state)
        if (setup().downloader->get(r, nullptr, result) != 0)
            state.SkipWithError("lk_url_get failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

void shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

void BM_CurlBaseline(benchmark::State& state) {
    shell(state, "curl -s -o " + setup().dir + "/out/curl " + setup().url());
}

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
    for (auto _ : state)
        benchmark::DoNotOptimize(catalogueChecksum(setup().bytes, updateKeys().catalogue));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}

void BM_CpBaseline(benchmark::State& state) {
    shell(state, "cp " + setup().file + " " + setup().dir + "/out/cp");
}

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

BENCHMARK(BM_CurlBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UrlGetUnchecked)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UrlGetChecked)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_KeyedChecksumInMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CpBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalCopyChecked)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
