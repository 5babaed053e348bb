// nginx serving a folder on 127.0.0.1 for the update benchmarks: one process (no
// master), on a free port, its configuration, logs and temporary folders in a
// folder of the caller's; ended by its pid. With an access log, one line per
// request: the connection's serial number and the request line, so that a run can
// count requests and connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench_update {

// Construction picks a port, writes it into a configuration, forks, executes nginx in the child
// and then polls that port until a connection succeeds, so a constructed object already accepts
// connections. The port is the thread through these steps: chosen first, put in the listen line,
// then probed. Destruction goes through stop(), which signals the child and reaps it.
inline constexpr const char* kNginx = "/usr/sbin/nginx";

class NginxServer {
  public:
    // The folder `dir` must already exist, since opening a stream creates no folders.
    NginxServer(const std::string& dir, const std::string& documentRoot, bool accessLog)
        : dir_(dir), accessLog_(accessLog ? dir + "/access.log" : "") {
        port_ = freeLoopbackPort();
        const std::string conf = dir + "/nginx.conf";
        // With daemon and master modes off, the forked child itself becomes the server, so pid_ is
        // the process to signal. The temporary stream closes at the end of this statement, so the
        // configuration is flushed before the fork.
        std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                            << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
                            << "events { worker_connections 64; }\n"
                            << "http { sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
                            << "  log_format counted '$connection $request';\n"
                            << "  access_log "
                            << (accessLog ? accessLog_ + " counted" : std::string("off")) << ";\n"
                            << "  client_body_temp_path " << dir << "/t1; proxy_temp_path " << dir
                            << "/t2; fastcgi_temp_path " << dir << "/t3; uwsgi_temp_path " << dir
                            << "/t4; scgi_temp_path " << dir << "/t5;\n"
                            << "  server { listen 127.0.0.1:" << port_ << "; root " << documentRoot
                            << "; } }\n";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // A signal mask survives exec; clearing it keeps nginx from inheriting a blocked
            // SIGTERM, which stop() depends on.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl(kNginx, kNginx, "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                  conf.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, which sees the child end in the polling loop.
            _exit(127);
        }
        // Ready once it accepts; given up when nginx ended instead, or after 30 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts(port_)) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_ ||
                std::chrono::steady_clock::now() > deadline) {
                // The destructor does not run for an object whose constructor throws, so the child
                // has to be ended here.
                stop();
                throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NginxServer() { stop(); }
    // Two copies would both signal and reap the same pid.
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& accessLog() const { return accessLog_; }

    // May be called early and again by the destructor: once pid_ is -1 it returns at once.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // A signal can interrupt the wait before the child is reaped, hence the retry on EINTR.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90.
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    // Binding to port 0 lets the kernel choose; getsockname then reads the chosen number back into
    // the same structure.
    static int freeLoopbackPort() {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        close(s);
        if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
        return ntohs(a.sin_port);
    }
    static bool accepts(int port) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    std::string dir_;
    // Empty when logging is off.
    std::string accessLog_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace bench_update
