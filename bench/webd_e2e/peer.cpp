// The benchmark's own peers, for what wrk and nginx cannot do:
//
//   webd_e2e_peer serve PORT BYTES         origin: per connection, read the first bytes
//                                          (a ClientHello), send BYTES, close
//   webd_e2e_peer fetch ADDR PORT BYTES HELLO
//                                          client: send the recorded ClientHello in the
//                                          transcript HELLO, read BYTES; prints
//                                          "<bytes> <seconds>"
//   webd_e2e_peer sink PORT N              origin that holds connections; prints
//                                          "held N" each time N are open at once and
//                                          "held 0" each time the last one closed;
//                                          SIGUSR1 closes every one it holds
//   webd_e2e_peer hold ADDR PORT N         opens N idle connections, prints "open N",
//                                          keeps them until SIGUSR1, then closes them
//                                          and ends
// Connections are opened one after another as fast as they are accepted and closed all
// at once: the relay meets the whole burst.
//
// Servers print "ready" once listening and serve until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 1024;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "webd_e2e_peer: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in address(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        std::fprintf(stderr, "webd_e2e_peer: not an IPv4 address: %s\n", host);
        std::exit(2);
    }
    return a;
}

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = address("0.0.0.0", port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    std::printf("ready\n");
    std::fflush(stdout);
    return fd;
}

int connectTo(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(host, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        data += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int serve(int port, size_t bytes) {
    int listener = listenOn(port);
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char hello[65536];
        if (::recv(fd, hello, sizeof hello, 0) > 0) {
            for (size_t left = bytes; left > 0;) {
                size_t k = left < block.size() ? left : block.size();
                if (!sendAll(fd, block.data(), k)) break;
                left -= k;
            }
        }
        ::close(fd);
    }
}

// A transcript starts "C <length>\n" and the client's first bytes.
std::string recordedHello(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string tag;
    size_t n = 0;
    in >> tag >> n;
    in.get();
    std::string hello(n, '\0');
    in.read(hello.data(), static_cast<std::streamsize>(n));
    if (tag != "C" || !in || n == 0) {
        std::fprintf(stderr, "webd_e2e_peer: no ClientHello in %s\n", path);
        std::exit(2);
    }
    return hello;
}

int fetch(const char* host, int port, size_t bytes, const char* helloPath) {
    std::string hello = recordedHello(helloPath);
    std::vector<char> block(kBlock);
    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(host, port);
    if (!sendAll(fd, hello.data(), hello.size())) die("send");
    size_t got = 0;
    while (got < bytes) {
        ssize_t k = ::recv(fd, block.data(), block.size(), 0);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    std::printf("%zu %.6f\n", got, seconds);
    return got == bytes ? 0 : 1;
}

volatile std::sig_atomic_t g_closeAll = 0;

void onCloseAll(int) {
    g_closeAll = 1;
}

int sink(int port, size_t target) {
    struct sigaction sa {};
    sa.sa_handler = onCloseAll;
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: epoll_wait returns EINTR
    int listener = listenOn(port);
    // Accepting until EAGAIN must not block the loop.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::set<int> held;
    auto drop = [&](int fd) {
        ::close(fd);
        held.erase(fd);
        if (held.empty()) {
            std::printf("held 0\n");
            std::fflush(stdout);
        }
    };
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        if (g_closeAll) {
            g_closeAll = 0;
            while (!held.empty()) drop(*held.begin());
            continue;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    held.insert(c);
                    if (held.size() == target) {
                        std::printf("held %zu\n", held.size());
                        std::fflush(stdout);
                    }
                }
                continue;
            }
            char buf[4096];
            ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN)) drop(fd);
        }
    }
}

int hold(const char* host, int port, size_t count) {
    std::vector<int> fds;
    fds.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        fds.push_back(connectTo(host, port));
    }
    std::printf("open %zu\n", count);
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = onCloseAll;
    sigaction(SIGUSR1, &sa, nullptr);
    while (!g_closeAll) pause();
    for (int fd : fds) ::close(fd);
    return 0;
}

size_t number(const char* text) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (!end || *end) {
        std::fprintf(stderr, "webd_e2e_peer: not a number: %s\n", text);
        std::exit(2);
    }
    return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4)
        return serve(static_cast<int>(number(argv[2])), number(argv[3]));
    if (mode == "fetch" && argc == 6)
        return fetch(argv[2], static_cast<int>(number(argv[3])), number(argv[4]), argv[5]);
    if (mode == "sink" && argc == 4)
        return sink(static_cast<int>(number(argv[2])), number(argv[3]));
    if (mode == "hold" && argc == 5)
        return hold(argv[2], static_cast<int>(number(argv[3])), number(argv[4]));
    std::fprintf(stderr,
                 "usage: webd_e2e_peer serve PORT BYTES | fetch ADDR PORT BYTES HELLO |\n"
                 "       sink PORT N | hold ADDR PORT N\n");
    return 2;
}
