// The update daemon with its scripted engine, run as a child of a test inside a
// private root, with a private bus, the settings-server stand-in and the log
// listener; and a client speaking the status sockets' 2084-byte messages.
#pragma once

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UpdateFixture.h"
#include "autoupdate/StatusRecord.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/resources/FileBytes.h"
#include "support/PrivateBus.h"
#include "support/SettingsServerProcess.h"
#include "support/UserProcess.h"

namespace update_test {

using autoupdate::lk_ipc_message;
using autoupdate::lk_status_record;

inline const std::string kScriptedDaemon =
    std::string(ZELMOR_BINARY_DIR) + "/tests/autoupdate/ZelmorAutoUpdateScripted";

// Connects to a Unix socket; an invalid fd when nobody listens.
inline foundation::UniqueFd connectTo(const std::string& path) {
    foundation::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

inline bool sendBytes(int fd, const void* data, size_t size) {
    return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Waits until the peer has read everything sent on `fd` (the bytes a Unix socket
// still holds for the peer drop to 0), so that what follows reaches the daemon
// after the message was taken.
inline bool waitConsumed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zelmor_test::waitUntil(
        [fd] {
            int queued = 0;
            return ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
        },
        limit, "the daemon to read what was sent");
}

// Sends one request and waits until the daemon has read it.
inline bool sendMessage(int fd, uint32_t code, const lk_status_record& record = {}) {
    lk_ipc_message m{};
    m.code = code;
    m.record = record;
    return sendBytes(fd, &m, sizeof m) && waitConsumed(fd);
}

// One whole message, or nullopt at end of stream or when `limit` passes.
inline std::optional<lk_ipc_message> receiveMessage(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    lk_ipc_message m{};
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got < sizeof m) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        ssize_t n = recv(fd, reinterpret_cast<char*>(&m) + got, sizeof m - got, 0);
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return m;
}

// True when the peer closed the connection within `limit`.
inline bool closedByPeer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// The request and its answer on a fresh connection; nullopt when the daemon has not
// taken the request, or not answered it, within `limit` each.
inline std::optional<lk_ipc_message> ask(
    const std::string& socket, uint32_t code, const lk_status_record& record = {},
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto fd = connectTo(socket);
    if (!fd) return std::nullopt;
    lk_ipc_message m{};
    m.code = code;
    m.record = record;
    if (!sendBytes(fd.get(), &m, sizeof m) || !waitConsumed(fd.get(), limit)) return std::nullopt;
    return receiveMessage(fd.get(), limit);
}

// The code of the daemon's answer to one request that the user `as` sends (the test
// must be root), kNoAnswer when there is none.
inline constexpr int kNoAnswer = 100;
inline int askAs(uid_t as, const std::string& socket, uint32_t code,
                 const lk_status_record& record = {}) {
    zelmor_test::UserProcess one(as, [&](zelmor_test::UserProcess::Control&) {
        auto m = ask(socket, code, record);
        return m ? static_cast<int>(m->code) : kNoAnswer;
    });
    return one.stop();
}

inline lk_status_record statusWith(int32_t state) {
    lk_status_record r{};
    r.state = state;
    return r;
}

// Sends `sig` to `pid` and returns once the daemon's loop has read it from its
// signal descriptor: the signal is no longer pending for the process. The loop reads
// and handles a signal in one callback, so whatever the test does next reaches the
// daemon after the signal was handled.
inline bool signalTaken(pid_t pid, int sig,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (kill(pid, sig) != 0) return false;
    const unsigned long long bit = 1ull << (sig - 1);
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    return zelmor_test::waitUntil(
        [&] {
            std::ifstream in(path);
            unsigned long long pending = bit;
            for (std::string line; std::getline(in, line);)
                if (line.rfind("ShdPnd:", 0) == 0)
                    pending = std::stoull(line.substr(7), nullptr, 16);
            return !(pending & bit);
        },
        limit, "the daemon to take the signal");
}

class DaemonProcess {
  public:
    // Starts the daemon (`program`, the scripted one unless said); when `waitReady`,
    // returns once its world socket answers.
    DaemonProcess(const std::vector<std::string>& args, const std::string& socket,
                  bool waitReady = true, const std::vector<std::string>& prefix = {},
                  const std::string& program = kScriptedDaemon) {
        std::vector<std::string> all = prefix;
        all.push_back(program);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (!waitReady) return;
        // Its answer or its end, whichever comes first; running() tells which.
        (void)zelmor_test::waitUntil(
            [&] {
                if (connectTo(socket)) return true;
                int status;
                if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
                status_ = status;
                pid_ = -1;
                return true;
            },
            std::chrono::seconds(30), "the daemon's world socket");
    }
    ~DaemonProcess() { stop(SIGKILL); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Sends `sig` (0: none) and answers the wait status once the daemon ended.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        if (sig) kill(pid_, sig);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Everything the daemon needs around it.
class DaemonWorld {
  public:
    RootDir root;
    zelmor_test::PrivateBus bus;
    std::unique_ptr<zelmor_test::SettingsServerProcess> settings;
    std::unique_ptr<zelmor_test::StandinProcess> listener;
    std::string logFile = root / "listener.log";
    std::string trace = root / "engine.trace";
    std::string script = root / "engine.script";
    std::string engineDir = root / "engine";
    std::string world = root / "run/com.zelmor.wob.ipc";
    std::string secure = root / "run/com.zelmor.wob.ipcs";
    std::string pidFile = root / "run/com.zelmor.wob.pid";
    std::string lockFile = root / "run/com.zelmor.wob.lock";
    std::string statusFile = root / "var/cache/zelmor/com.zelmor.wob/zelmorautoupdate.plist";

    // `updateSettings`: what the settings server holds in the update domain (the
    // encoded user names and passwords).
    explicit DaemonWorld(const foundation::Dictionary& prefs = usable(),
                         const foundation::Dictionary& updateSettings = {}) {
        fs::create_directories(engineDir);
        RootDir::writePlist(
            root / "settings.plist",
            foundation::Dictionary{{"com.zelmor.UpdatePreferences", updateSettings}});
        settings = std::make_unique<zelmor_test::SettingsServerProcess>(
            root / "settings.plist", std::vector<std::string>{"com.zelmor.UpdatePreferences"});
        listener = std::make_unique<zelmor_test::StandinProcess>(
            zelmor_test::standinPath("av-log-listener/av-log-listener"),
            std::vector<std::string>{"--out", logFile});
        RootDir::writePlist(root / "etc/zelmor/com.zelmor.wob.plist", prefs);
        // The product's update configuration, which the daemon reads at start.
        RootDir::write(
            root / "opt/zelmor/share/wob.plist",
            foundation::readFileBytes(ZELMOR_SOURCE_DIR "/resources/config/wob.plist", 1 << 16)
                .value());
        setenv("ZELMOR_ENGINE_SCRIPT", script.c_str(), 1);
        setenv("ZELMOR_ENGINE_TRACE", trace.c_str(), 1);
        setenv("ZELMOR_ENGINE_DIR", engineDir.c_str(), 1);
        setScript("report 0 url=http://updates.example/av\n");
    }
    ~DaemonWorld() {
        for (const char* v : {"ZELMOR_ENGINE_SCRIPT", "ZELMOR_ENGINE_TRACE", "ZELMOR_ENGINE_DIR"})
            unsetenv(v);
    }

    static foundation::Dictionary usable() {
        return {{"PrimaryServerType", 1}, {"PrimaryServerURL", "http://updates.example/av"}};
    }

    void setScript(const std::string& text) { RootDir::write(script, text); }
    // Lets an "await NAME" step of the script go on.
    void release(const std::string& name) { RootDir::write(engineDir + "/" + name, ""); }
    std::vector<std::string> traceLines(
        size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitForLines(trace, count, limit);
    }

    std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& args = {}) {
        return std::make_unique<DaemonProcess>(args, world);
    }

    lk_status_record currentStatus() {
        auto m = ask(world, autoupdate::kLKGetStatus, statusWith(autoupdate::kLKStatusNone));
        return m ? m->record : statusWith(-1);
    }
};

}  // namespace update_test
