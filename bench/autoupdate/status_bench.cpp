// The status server's answers over fresh connections (connect, a status request
// carrying state 14, the answer, close) beside a bare Unix-socket server that
// echoes 2084 bytes on the same kind of connection, in the same run; and the time
// one report takes to wake 32 waiting clients.
//
// The status server runs in this process on a loop thread of its own, with the
// worker and the scheduler it needs and no engine work; its preferences come
// from a file in a private root.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "autoupdate/daemon/Scheduler.h"
#include "autoupdate/daemon/StatusServer.h"
#include "autoupdate/daemon/Worker.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;

namespace {

class NoCredentials : public CredentialSource {
    std::map<std::string, std::string> fetch(std::initializer_list<const char*>) override {
        return {};
    }
};

class IdleEngine : public UpdateEngine {
    std::optional<Fatal> perform(uint32_t, const UpdatePreferences&, UpdateReporter&) override {
        return std::nullopt;
    }
    void resume(const lk_status_record&, UpdateReporter&) override {}
};

foundation::UniqueFd connectTo(const std::string& path) {
    foundation::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

bool receiveAll(int fd, void* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, static_cast<char*>(data) + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool oneRequest(const std::string& path, const lk_ipc_message& request) {
    auto fd = connectTo(path);
    lk_ipc_message reply;
    return fd && send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
           receiveAll(fd.get(), &reply, sizeof reply);
}

// The daemon's status server on a thread of its own.
struct Daemon {
    std::string root;
    std::unique_ptr<foundation::RunLoop> loop;
    std::thread thread;
    UpdateClock clock;
    IdleEngine engine;
    PreferenceFiles files;
    NoCredentials none;
    std::unique_ptr<StatusServer> server;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Scheduler> scheduler;

    Daemon() {
        char pattern[] = "/tmp/zelmor-status-bench-XXXXXX";
        root = mkdtemp(pattern);
        for (const char* d : {"/run", "/var/cache/zelmor/com.zelmor.wob", "/etc/zelmor"})
            std::filesystem::create_directories(root + d);
        setenv("ZELMOR_ROOT", root.c_str(), 1);
        files = {root + "/none.plist", root + "/etc/zelmor/com.zelmor.wob.plist"};
        (void)foundation::writePropertyListFile(
            files.second,
            foundation::Dictionary{{"PrimaryServerType", 1}, {"PrimaryServerURL", "http://u/"}},
            foundation::PropertyListFormat::Xml);
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            loop = std::make_unique<foundation::RunLoop>();
            lk_prefs_set_sources(&files, &none);
            lk_prefs_init();
            // Whoever runs the benchmark, its 32 waiters fit in its share.
            StatusLimits limits;
            limits.userConnections = limits.rootConnections;
            server = std::make_unique<StatusServer>(*loop, clock, limits);
            worker = std::make_unique<Worker>(engine, *server, [] { return true; });
            scheduler = std::make_unique<Scheduler>(
                *loop, clock,
                Scheduler::Hooks{[] { return false; }, [](uint32_t) {},
                                 [this] { return server->lk_ipc_time(); }});
            worker->lk_worker_init();
            server->attach(*scheduler, *worker);
            server->lk_ipc_init();
            ready.set_value();
            loop->run();
            server->lk_ipc_destroy();
            worker->lk_worker_destroy();
        });
        ready.get_future().wait();
    }
    ~Daemon() {
        loop->stop();
        thread.join();
        std::filesystem::remove_all(root);
    }
    std::string world() const { return root + "/run/com.zelmor.wob.ipc"; }
};

Daemon& daemon() {
    static Daemon d;
    return d;
}

// The baseline: accept, read 2084 bytes, write them back, close.
struct EchoServer {
    std::string path;
    foundation::UniqueFd listener;
    std::thread thread;
    std::atomic<bool> stop{false};

    EchoServer() {
        path = "/tmp/zelmor-echo-bench-" + std::to_string(getpid());
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener.get(), SOMAXCONN);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{listener.get(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                foundation::UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                lk_ipc_message m;
                if (c && receiveAll(c.get(), &m, sizeof m))
                    send(c.get(), &m, sizeof m, MSG_NOSIGNAL);
            }
        });
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        unlink(path.c_str());
    }
};

lk_ipc_message statusRequest() {
    lk_ipc_message m{};
    m.code = kLKGetStatus;
    m.record.state = kLKStatusNone;
    return m;
}

void BM_BareEchoServer(benchmark::State& state) {
    static EchoServer echo;
    lk_ipc_message request = statusRequest();
    for (auto _ : state)
        if (!oneRequest(echo.path, request)) state.SkipWithError("echo failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_StatusServer(benchmark::State& state) {
    Daemon& d = daemon();
    lk_ipc_message request = statusRequest();
    for (auto _ : state)
        if (!oneRequest(d.world(), request)) state.SkipWithError("status failed");
    state.SetItemsProcessed(state.iterations());
}

// 32 clients wait with the current record; one report (from this thread, as the
// worker would) wakes them all. Timed from the report to the last answer read.
void BM_WakeThirtyTwoWaiters(benchmark::State& state) {
    Daemon& d = daemon();
    // Progress that moves on at every report: the waiters see a new status each time.
    static uint32_t progress = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lk_ipc_message now = statusRequest();
        auto probe = connectTo(d.world());
        send(probe.get(), &now, sizeof now, MSG_NOSIGNAL);
        lk_ipc_message current;
        receiveAll(probe.get(), &current, sizeof current);
        std::vector<foundation::UniqueFd> waiters;
        lk_ipc_message wait = current;
        wait.code = kLKGetStatus;
        for (int i = 0; i < 32; ++i) {
            waiters.push_back(connectTo(d.world()));
            send(waiters.back().get(), &wait, sizeof wait, MSG_NOSIGNAL);
        }
        // All are queued once a later request is answered.
        oneRequest(d.world(), statusRequest());
        lk_status_record report{};
        report.state = kLKStatusDownloading;
        report.done_bytes = ++progress;
        state.ResumeTiming();
        d.server->report(&report, false);
        for (auto& w : waiters) {
            lk_ipc_message m;
            if (!receiveAll(w.get(), &m, sizeof m)) state.SkipWithError("waiter not woken");
        }
    }
}

BENCHMARK(BM_BareEchoServer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusServer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WakeThirtyTwoWaiters)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
