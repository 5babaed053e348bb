// A whole update through the real update daemon, beside what the same job costs
// with plain tools, in one run:
//
//   daemon    ZelmorUpdate asks the daemon (ZelmorAutoUpdate under a temporary
//             ZELMOR_ROOT, private bus, settings stand-in, log listener) to update
//             and follows it until "Zelmor Anti-Virus was updated": the catalogue
//             and 1,000 files (200 MiB, sizes varied) fetched from nginx on
//             127.0.0.1, each checked by size and keyed checksum, the update folder
//             assembled, the signed manifest verified, the install helper and the
//             stand-in deployer installing the payload;
//   baseline  one curl process fetching the same 1,000 files (keep-alive), then
//             qzvmac-sum and sha1sum over them;
//   up to date  ZelmorUpdate again with the catalogue unchanged: nginx's access log
//             must grow by one request, in under a second.
//
// Every update starts from an empty cache, so every file is fetched each time.
// Runs alternate baseline and daemon; medians are printed with the load average.
// Bounded: fixed counts, a time limit for every child (ended by its pid past it)
// and for the whole program.
//
//   bench_update_full [--runs N] [--files N] [--mib N] [--limit SECONDS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.h"
#include "autoupdate/NginxServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using update_test::EndToEndWorld;

const std::string kBuild = ZELMOR_BINARY_DIR;
const std::string kClient = kBuild + "/src/tools/ZelmorUpdate";
const std::string kQzvmacSum = kBuild + "/bench/autoupdate/qzvmac-sum";

struct Options {
    int runs = 3;
    int files = 1000;
    int mib = 200;
    int limitSeconds = 900;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](int low, int high) {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            int v = std::atoi(argv[++i]);
            if (v < low || v > high)
                throw std::runtime_error(a + " takes " + std::to_string(low) + " to " +
                                         std::to_string(high));
            return v;
        };
        if (a == "--runs")
            o.runs = number(3, 15);
        else if (a == "--files")
            o.files = number(10, 5000);
        else if (a == "--mib")
            o.mib = number(1, 1024);
        else if (a == "--limit")
            o.limitSeconds = number(60, 3600);
        else
            throw std::runtime_error(
                "usage: bench_update_full [--runs N] [--files N] [--mib N] "
                "[--limit SECONDS]");
    }
    return o;
}

Clock::time_point gDeadline;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Finished {
    int status = -1;
    double seconds = 0;
    std::string output;  // standard output and error
    // When each line of the output arrived, in seconds from the start.
    std::vector<std::pair<double, std::string>> lines;
};

// Runs `args` with its standard output and error on a pipe that is read as lines
// arrive, waits at most until the program's deadline and ends it by its pid past
// that.
Finished runTimed(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    foundation::UniqueFd pipeEnd(out[0]);
    Finished f;
    size_t lineStart = 0;
    // Until the output ends (the child and whatever it left holding the pipe are
    // gone), looking at the deadline every 100 ms.
    for (bool open = true; open;) {
        if (Clock::now() > gDeadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &f.status, 0);
            throw std::runtime_error("time limit reached running " + args[0]);
        }
        pollfd p{pipeEnd.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = read(pipeEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
            continue;
        }
        double now = seconds(Clock::now() - start);
        f.output.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = f.output.find('\n', lineStart)) != std::string::npos;) {
            f.lines.emplace_back(now, f.output.substr(lineStart, nl - lineStart));
            lineStart = nl + 1;
        }
    }
    while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
    }
    f.seconds = seconds(Clock::now() - start);
    return f;
}

// When the first line starting with `text` arrived; the total time when none did.
double lineTime(const Finished& f, std::string_view text) {
    for (const auto& [t, line] : f.lines)
        if (line.rfind(text, 0) == 0) return t;
    return f.seconds;
}

bool succeeded(const Finished& f) {
    return WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
}

size_t lineCount(const std::string& file) {
    return update_test::RootDir::readLines(file).size();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "unknown";
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

// The published update: besides the fixture's package (deployer, Info.plist, the
// payload's version file) and manifest, payload files filling the rest. Sizes are
// spread evenly on a log scale from 1 KiB to 8 MiB, then scaled so that the whole
// update holds what it should.
struct Published {
    std::vector<std::string> files;  // every file the catalogue lists, "/" separated
    uint64_t bytes = 0;
};

Published publishUpdate(const Options& o, EndToEndWorld& w) {
    const size_t payloadFiles = static_cast<size_t>(o.files) - 4;
    const uint64_t target = (uint64_t{static_cast<uint64_t>(o.mib)} << 20) - 16384;
    std::mt19937_64 random(25);
    std::uniform_real_distribution<double> exponent(10, 23);
    std::vector<double> weights(payloadFiles);
    double sum = 0;
    for (auto& x : weights) sum += x = std::exp2(exponent(random));
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t written = 0;
    for (size_t i = 0; i < payloadFiles; ++i) {
        uint64_t size =
            i + 1 == payloadFiles
                ? target - written
                : std::max<uint64_t>(1, static_cast<uint64_t>(weights[i] / sum * target));
        std::string body(size, '\0');
        for (size_t at = 0; at < size; at += 8) {
            uint64_t v = random();
            memcpy(&body[at], &v, std::min<size_t>(8, size - at));
        }
        char rel[96];
        snprintf(rel, sizeof rel, "payload/opt/zelmor/data%02zu/file%04zu.bin", i % 20, i);
        files.emplace_back(rel, std::move(body));
        written += size;
    }
    w.publish("1.0", files);

    Published p;
    const std::string folder = w.cid();
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename() != EndToEndWorld::kCatalogue) {
            p.files.push_back(fs::relative(e.path(), folder).generic_string());
            p.bytes += e.file_size();
        }
    std::sort(p.files.begin(), p.files.end());
    return p;
}

struct Run {
    double curl = 0, qzvmac = 0, sha1sum = 0, daemon = 0, upToDate = 0;
    // The daemon's time as its client saw it: up to the first progress line (the
    // catalogue, the mirror and restart folder looked at), fetching, then installing
    // (assembling the update folder, verifying it, the install helper and deployer).
    double beforeFetch = 0, fetch = 0, install = 0;
    size_t requests = 0, connections = 0, upToDateRequests = 0;
    double baseline() const { return curl + qzvmac + sha1sum; }
};

// Distinct connections among the access log's lines from `from` on.
size_t connectionsSince(const std::string& log, size_t from) {
    auto lines = update_test::RootDir::readLines(log);
    std::vector<std::string> ids;
    for (size_t i = from; i < lines.size(); ++i)
        ids.push_back(lines[i].substr(0, lines[i].find(' ')));
    std::sort(ids.begin(), ids.end());
    return static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// Every payload file, at its size, under the deployer's root.
void expectInstalled(const Published& p, const std::string& folder,
                     const std::string& installRoot) {
    const std::string payload = "payload/";
    size_t count = 0;
    for (const auto& f : p.files) {
        if (f.rfind(payload, 0) != 0) continue;
        ++count;
        std::error_code ec;
        if (fs::file_size(installRoot + "/" + f.substr(payload.size()), ec) !=
            fs::file_size(folder + "/" + f))
            throw std::runtime_error("not installed as published: " + f);
    }
    if (count == 0) throw std::runtime_error("no payload");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = parse(argc, argv);
        gDeadline = Clock::now() + std::chrono::seconds(o.limitSeconds);
        for (const std::string& p :
             {update_test::kUpdateDaemon, kClient, update_test::kInstallHelper,
              update_test::kDeployerStandIn, kQzvmacSum, std::string(bench_update::kNginx),
              std::string("/usr/bin/curl")})
            if (access(p.c_str(), X_OK) != 0) throw std::runtime_error("missing: " + p);
        printf("load average at start: %s\n", loadAverage().c_str());

        // The daemon's world; nginx serves the fixture's server folder, and the
        // preferences name it (no proxy).
        EndToEndWorld w;
        const update_test::RootDir& root = w.root;
        const std::string folder = w.cid(), baselineDir = root / "baseline";
        fs::create_directories(root / "nginx");
        bench_update::NginxServer nginx(root / "nginx", w.serverFolder, true);
        auto prefs = EndToEndWorld::httpPrimary(nginx.base());
        prefs["PrimaryServerProxy"] = 2;
        w.usePreferences(prefs);

        auto made = Clock::now();
        Published published = publishUpdate(o, w);
        printf("published %zu files, %.1f MiB, in %.1f s\n", published.files.size(),
               static_cast<double>(published.bytes) / (1 << 20), seconds(Clock::now() - made));

        // The baseline's list: one curl process, every URL on one connection.
        std::string curlConfig = root / "curl.conf";
        {
            std::ofstream c(curlConfig);
            for (const auto& f : published.files) {
                c << "url = \"" << nginx.base() + EndToEndWorld::target(f) << "\"\noutput = \""
                  << baselineDir << "/" << f << "\"\n";
            }
        }
        std::vector<std::string> fetched;
        for (const auto& f : published.files) fetched.push_back(baselineDir + "/" + f);

        auto started = w.startDaemon();
        update_test::DaemonProcess& daemon = *started;
        if (!daemon.running()) throw std::runtime_error("the daemon did not start");
        // For a profiler to attach to.
        printf("daemon pid %d\n", daemon.pid());
        fflush(stdout);

        std::vector<Run> runs;
        for (int i = 0; i < o.runs; ++i) {
            Run r;
            // Baseline.
            fs::remove_all(baselineDir);
            sync();
            auto c = runTimed({"/usr/bin/curl", "-s", "-f", "--create-dirs", "-K", curlConfig});
            if (!succeeded(c)) throw std::runtime_error("curl failed");
            r.curl = c.seconds;
            std::vector<std::string> args{kQzvmacSum};
            args.insert(args.end(), fetched.begin(), fetched.end());
            auto q = runTimed(args);
            args[0] = "/usr/bin/sha1sum";
            auto s = runTimed(args);
            if (!succeeded(q) || !succeeded(s)) throw std::runtime_error("checksum tools failed");
            r.qzvmac = q.seconds;
            r.sha1sum = s.seconds;

            // The daemon, from an empty cache.
            fs::remove_all(w.mirror);
            fs::remove_all(w.restart);
            fs::remove_all(w.installed);
            sync();
            size_t before = lineCount(nginx.accessLog());
            auto d = runTimed({kClient});
            const std::string& said = d.output;
            if (!succeeded(d) || said.find("Zelmor Anti-Virus was updated") == std::string::npos)
                throw std::runtime_error("the update did not install:\n" + said);
            expectInstalled(published, folder, w.installed);
            r.daemon = d.seconds;
            r.beforeFetch = lineTime(d, "Downloaded");
            r.fetch = lineTime(d, "Updating") - r.beforeFetch;
            r.install = d.seconds - lineTime(d, "Updating");
            r.requests = lineCount(nginx.accessLog()) - before;
            r.connections = connectionsSince(nginx.accessLog(), before);

            // Up to date: the catalogue only.
            before = lineCount(nginx.accessLog());
            auto u = runTimed({kClient});
            if (!succeeded(u) || u.output.find("is up-to-date") == std::string::npos)
                throw std::runtime_error("not up to date:\n" + u.output);
            r.upToDate = u.seconds;
            r.upToDateRequests = lineCount(nginx.accessLog()) - before;
            runs.push_back(r);
            printf(
                "run %d: curl %.3f s, qzvmac-sum %.3f s, sha1sum %.3f s (baseline %.3f s); "
                "daemon %.3f s (%.3f + fetch %.3f + install %.3f; %zu requests on %zu "
                "connections), ratio %.2f; "
                "up to date %.3f s (%zu request); load %s\n",
                i + 1, r.curl, r.qzvmac, r.sha1sum, r.baseline(), r.daemon, r.beforeFetch, r.fetch,
                r.install, r.requests, r.connections, r.daemon / r.baseline(), r.upToDate,
                r.upToDateRequests, loadAverage().c_str());
            fflush(stdout);
        }
        int stopped = daemon.stop(SIGTERM);

        auto col = [&](double Run::*field) {
            std::vector<double> v;
            for (const auto& r : runs) v.push_back(r.*field);
            return median(v);
        };
        std::vector<double> ratios, baselines;
        for (const auto& r : runs) {
            ratios.push_back(r.daemon / r.baseline());
            baselines.push_back(r.baseline());
        }
        double ratio = median(ratios), upToDate = col(&Run::upToDate);
        size_t upRequests = 0;
        for (const auto& r : runs) upRequests = std::max(upRequests, r.upToDateRequests);
        printf("\nmedian of %d runs (%d files, %d MiB, nginx on 127.0.0.1):\n", o.runs, o.files,
               o.mib);
        printf("| part | seconds |\n|---|---|\n");
        printf("| curl, one process | %.3f |\n| qzvmac-sum | %.3f |\n| sha1sum | %.3f |\n",
               col(&Run::curl), col(&Run::qzvmac), col(&Run::sha1sum));
        printf("| baseline sum | %.3f |\n| daemon, trigger to installed | %.3f |\n",
               median(baselines), col(&Run::daemon));
        printf(
            "| daemon: to the first progress line | %.3f |\n| daemon: fetching | %.3f |\n"
            "| daemon: installing | %.3f |\n",
            col(&Run::beforeFetch), col(&Run::fetch), col(&Run::install));
        printf("| up-to-date check | %.3f |\n", upToDate);
        printf("ratio daemon / baseline: %.2f (goal at most 1.25: %s)\n", ratio,
               ratio <= 1.25 ? "met" : "missed");
        printf(
            "up-to-date check: at most %zu request(s), %.3f s (goal one request, under 1 s: %s)\n",
            upRequests, upToDate, upRequests == 1 && upToDate < 1.0 ? "met" : "missed");
        printf("daemon exit status %d; load average at end: %s\n",
               WIFEXITED(stopped) ? WEXITSTATUS(stopped) : -1, loadAverage().c_str());
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_update_full: %s\n", e.what());
        return 1;
    }
}
