// Relay throughput and idle memory, each beside its baseline in the same run.
//
//   bench_webd_relay [throughput] [memory [connections]]
//
// Throughput: a child process sends 1 GiB through one relayed loopback connection and
// counts it at the other end; the relay is either a plain blocking copy between the two
// sockets (the baseline) or a proxy with its engine on the run loop. Payloads: a
// recorded browser ClientHello followed by the bytes (TLS pass-through), and an HTTP
// response whose Content-Length body is the bytes. Memory: resident size per idle
// relayed connection, fresh and after one 1 KiB exchange on each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "webd/relay/QOVProxy.h"

using namespace webd;
using foundation::UniqueFd;

namespace {

constexpr uint64_t kPayload = 1ull << 30;
constexpr size_t kChunk = 1 << 20;

// Refuses both kinds of request with nullopt, so no lookup or scan is started through it and the
// runs measure relaying alone.
struct NoBroker : FilterRequestBroker {
    std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary&,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
    std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary&,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
};
struct NoSink : BlockEventSink {
    void blockEventDidOccur(const JEBBlockEvent&) override {}
};
struct NoChecks : FilterChecks {
    bool shouldCheckReputationForAddress(const std::string&) override { return false; }
    bool shouldScanWebContentForAddress(const std::string&) override { return false; }
};

// The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
// back for the caller. The long backlog lets peers connect before anyone has called accept, which
// both modes rely on.
UniqueFd listenLoopback(uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// send may take only part of the data, so the loop moves on by what was taken: if 300,000 of
// 1,048,576 bytes go, 748,576 remain. MSG_NOSIGNAL turns a closed peer into a false return instead
// of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        data += r;
        n -= size_t(r);
    }
    return true;
}

// True means that exactly n bytes arrived. An end of stream or an error before that gives false,
// with the buffer partly filled.
bool recvAll(int fd, char* data, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, data, n, 0);
        if (r <= 0) return false;
        data += r;
        n -= size_t(r);
    }
    return true;
}

// Counts bytes up to the end of the stream or an error; their contents are thrown away.
uint64_t drain(int fd) {
    static char buf[1 << 16];
    uint64_t total = 0;
    for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += uint64_t(r);
    return total;
}

// Sends one prepared 1 MiB block again and again, 1024 times for the full payload, so making the
// data costs next to nothing during the run. A failed send ends it quietly; the shortfall then
// shows in the receiver's count.
void sendBytes(int fd, uint64_t n) {
    std::string chunk(kChunk, 'z');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + 7);
    while (n > 0) {
        size_t k = n < chunk.size() ? size_t(n) : chunk.size();
        if (!sendAll(fd, chunk.data(), k)) return;
        n -= k;
    }
}

// The first bytes a headless browser sent in a recorded TLS connection.
std::string recordedClientHello() {
    std::ifstream in(ZELMOR_SOURCE_DIR
                     "/tests/webengine/fixtures/tls-sni-chromium-nginx.transcript",
                     std::ios::binary);
    std::string tag;
    size_t n = 0;
    in >> tag >> n;
    // The file starts with a tag, a length and one separator byte. That byte is taken here, since
    // the read below must start exactly at the binary data. A file shorter than its stated length
    // fails the check after the read.
    in.get();
    std::string hello(n, '\0');
    in.read(hello.data(), std::streamsize(n));
    if (tag != "C" || !in) {
        std::fprintf(stderr, "cannot read the recorded ClientHello\n");
        std::exit(1);
    }
    return hello;
}

enum class Payload { TLS, HTTP };

// The peers: the browser connects to the relay, the server accepts from it. The
// receiving side writes the count it got to `done` once it has everything.
void runPeers(Payload payload, uint16_t relayPort, int serverListen, int done) {
    // The two peers need a thread each: the payload is far larger than the socket buffers, so a
    // lone thread would block in send with nobody reading.
    std::thread server([&] {
        int s = ::accept4(serverListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (payload == Payload::TLS) {
            // The count covers the ClientHello as well as the payload, so it comes out a little
            // above 1 GiB. It is sent only after the stream has ended, so the timing includes the
            // relay passing that end on.
            uint64_t got = drain(s);
            (void)!::write(done, &got, sizeof got);
        } else {
            std::string request;
            char c;
            // Reading byte by byte stops exactly at the blank line that ends the request, or when
            // the connection ends.
            while (request.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1)
                request += c;
            std::string header =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(kPayload) + "\r\n\r\n";
            sendAll(s, header.data(), header.size());
            sendBytes(s, kPayload);
            ::shutdown(s, SHUT_WR);
            // Reads until the relay ends its side, so that close does not meet unread input, which
            // would make TCP send a reset and could cut off the response.
            drain(s);
        }
        ::close(s);
    });
    int b = connectLoopback(relayPort);
    if (payload == Payload::TLS) {
        std::string hello = recordedClientHello();
        sendAll(b, hello.data(), hello.size());
        sendBytes(b, kPayload);
        ::shutdown(b, SHUT_WR);
        drain(b);
    } else {
        std::string request = "GET /big HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
        sendAll(b, request.data(), request.size());
        uint64_t got = 0;
        static char buf[1 << 16];
        for (ssize_t r; (r = ::recv(b, buf, sizeof buf, 0)) > 0;) got += uint64_t(r);
        (void)!::write(done, &got, sizeof got);
    }
    ::close(b);
    // The browser's socket must be closed before this join. In the HTTP case the server thread is
    // still in drain, and with the plain copy it gets its end of stream only after the browser's
    // side has closed.
    server.join();
}

// Carries one direction until its end of stream or an error, then passes the end on with a
// half-close. A full close would break the opposite direction, which another thread is still
// copying over the same two sockets.
void copy(int from, int to, size_t block) {
    std::vector<char> buf(block);
    for (ssize_t r; (r = ::recv(from, buf.data(), buf.size(), 0)) > 0;)
        if (!sendAll(to, buf.data(), size_t(r))) break;
    ::shutdown(to, SHUT_WR);
}

struct Run {
    double seconds;
    uint64_t bytes;
};

// relayBlock 0: the plain copy; otherwise the proxy with that block size.
Run throughput(Payload payload, size_t relayBlock, bool proxied) {
    // The `proxied` flag alone picks the path; relayBlock is the buffer size on both. Both
    // listeners exist before the fork, so the child knows the ports and can connect before the
    // parent accepts.
    uint16_t relayPort, serverPort;
    UniqueFd relayListen = listenLoopback(relayPort);
    UniqueFd serverListen = listenLoopback(serverPort);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        // The alarm ends a stuck child after 300 seconds, so the parent's waitpid cannot hang for
        // good.
        alarm(300);
        ::close(pipeFds[0]);
        runPeers(payload, relayPort, serverListen.get(), pipeFds[1]);
        // _exit keeps the child from flushing its copy of the parent's buffered output, which
        // would print earlier report lines twice.
        _exit(0);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end, so if the child dies without reporting, the read
    // returns at once and the count stays 0.
    UniqueFd done(pipeFds[0]);
    UniqueFd browser(::accept4(relayListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The clock starts once the browser's connection is accepted; opening the connection to the
    // server is part of the measured time on both paths.
    auto start = std::chrono::steady_clock::now();
    uint64_t got = 0;
    if (!proxied) {
        UniqueFd server(connectLoopback(serverPort));
        std::thread up([&] { copy(browser.get(), server.get(), relayBlock); });
        std::thread down([&] { copy(server.get(), browser.get(), relayBlock); });
        (void)!::read(done.get(), &got, sizeof got);
        // Taken before the joins, so that winding down the threads is not timed. Both threads must
        // end before the two descriptors they use are closed.
        auto end = std::chrono::steady_clock::now();
        up.join();
        down.join();
        waitpid(child, nullptr, 0);
        return {std::chrono::duration<double>(end - start).count(), got};
    }
    foundation::RunLoop& loop = foundation::RunLoop::current();
    NoBroker broker;
    NoSink sink;
    NoChecks checks;
    foundation::Resources resources("/nonexistent");
    QOVProxyOptions options;
    options.blockSize = relayBlock;
    auto proxy =
        QOVProxy::create(std::move(browser), {broker, sink, checks, resources}, loop, options);
    proxy->runUsingRemotePointAddress("127.0.0.1", serverPort);
    bool finished = false;
    std::chrono::steady_clock::time_point end;
    foundation::EventSource watch = loop.addIo(done.get(), EPOLLIN, [&](uint32_t) {
        (void)!::read(done.get(), &got, sizeof got);
        end = std::chrono::steady_clock::now();
        finished = true;
    });
    // Waits for the proxy to finish as well as for the count, so that it has wound down before it
    // is released.
    loop.runUntil([&] { return finished && !proxy->valid(); }, std::chrono::seconds(300));
    // The watch's callback refers to locals and to the pipe, so it is removed before they go. The
    // proxy likewise goes before the broker, sink and checks it was given.
    watch.reset();
    proxy.reset();
    waitpid(child, nullptr, 0);
    return {std::chrono::duration<double>(end - start).count(), got};
}

// The second field of statm is the resident size in pages: 2,500 pages of 4,096 bytes are
// 10,240,000 bytes.
size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

void memory(size_t connections) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each side holds two descriptors per connection; a lower hard limit lowers the count.
    constexpr rlim_t kSpare = 256;
    // 10,000 connections need 20,256 descriptors. With a hard limit of 4,096 the count drops to
    // (4,096 - 256) / 2 = 1,920. A limit of 256 or less gives 0 rather than wrapping around, and
    // the test is then skipped.
    if (limit.rlim_max < connections * 2 + kSpare) {
        size_t fit = limit.rlim_max > kSpare ? size_t(limit.rlim_max - kSpare) / 2 : 0;
        std::printf(
            "memory: %zu connections need more descriptors than the limit %llu; measuring %zu\n",
            connections, static_cast<unsigned long long>(limit.rlim_max), fit);
        connections = fit;
    }
    // Set before the fork so that the child inherits it: it holds the browser and server ends
    // while this process holds the relay's two.
    limit.rlim_cur = connections * 2 + kSpare;
    if (connections == 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::printf("memory: skipped, cannot raise the descriptor limit\n");
        return;
    }
    uint16_t relayPort, serverPort;
    UniqueFd relayListen = listenLoopback(relayPort);
    UniqueFd serverListen = listenLoopback(serverPort);
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        alarm(300);
        std::vector<int> servers(connections), browsers(connections);
        // Accepts run beside the connects because the server ends appear only as the parent's
        // proxies open them. The two lists need not pair up by index; the exchange is the same on
        // each connection.
        std::thread accepter([&] {
            for (auto& s : servers)
                s = ::accept4(serverListen.get(), nullptr, nullptr, SOCK_CLOEXEC);
        });
        for (auto& b : browsers) b = connectLoopback(relayPort);
        accepter.join();
        // The two processes move in step: "c" says that all connections are up, "e" that the
        // exchange is over. After each note the child waits for a byte, keeping its sockets open
        // while the parent measures.
        char go;
        (void)!::write(fromChild[1], "c", 1);
        (void)!::read(toChild[0], &go, 1);
        // "hello\r\n" is 7 bytes, so the message is exactly 1,024, the amount recvAll waits for at
        // both ends.
        std::string kib = "hello\r\n" + std::string(1024 - 7, 'q');
        char buf[1024];
        std::thread echo([&] {
            for (int s : servers)
                if (recvAll(s, buf, sizeof buf)) sendAll(s, kib.data(), kib.size());
        });
        for (int b : browsers) sendAll(b, kib.data(), kib.size());
        char in[1024];
        for (int b : browsers) recvAll(b, in, sizeof in);
        echo.join();
        (void)!::write(fromChild[1], "e", 1);
        (void)!::read(toChild[0], &go, 1);
        _exit(0);
    }
    foundation::RunLoop& loop = foundation::RunLoop::current();
    NoBroker broker;
    NoSink sink;
    NoChecks checks;
    foundation::Resources resources("/nonexistent");
    std::vector<std::shared_ptr<QOVProxy>> proxies;
    proxies.reserve(connections);
    // Read after the loop and the shared objects are in place, so that their fixed cost is not
    // spread over the connections.
    size_t before = residentBytes();
    // The handler accepts until nothing is waiting. On a blocking socket its last accept would
    // hang and stop the whole loop.
    fcntl(relayListen.get(), F_SETFL, O_NONBLOCK);
    foundation::EventSource acceptor = loop.addIo(relayListen.get(), EPOLLIN, [&](uint32_t) {
        for (int fd; (fd = ::accept4(relayListen.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            auto proxy = QOVProxy::create(UniqueFd(fd), {broker, sink, checks, resources}, loop);
            proxy->runUsingRemotePointAddress("127.0.0.1", serverPort);
            proxies.push_back(std::move(proxy));
        }
    });
    char note = 0;
    foundation::EventSource childNotes =
        loop.addIo(fromChild[0], EPOLLIN, [&](uint32_t) { (void)!::read(fromChild[0], &note, 1); });
    // Proxies open in the order they were made: resume the scan where it stopped.
    size_t openedSoFar = 0;
    // True for an empty list as well, so the wait below also checks the number of proxies.
    auto opened = [&] {
        while (openedSoFar < proxies.size() && proxies[openedSoFar]->remoteNode() &&
               proxies[openedSoFar]->remoteNode()->hasOpened())
            ++openedSoFar;
        return openedSoFar == proxies.size();
    };
    loop.runUntil([&] { return note == 'c' && proxies.size() == connections && opened(); },
                  std::chrono::seconds(120));
    size_t fresh = residentBytes();
    (void)!::write(toChild[1], "x", 1);
    loop.runUntil([&] { return note == 'e'; }, std::chrono::seconds(120));
    // Let the last writes settle.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
    // Both results are measured from the same starting point, so the second figure includes the
    // first and is not the cost of the exchange alone.
    size_t exchanged = residentBytes();
    std::printf(
        "memory: %zu idle connections: %.0f bytes each fresh, %.0f bytes each after a 1 KiB "
        "exchange "
        "(goal <= 8192)\n",
        proxies.size(), double(fresh - before) / double(connections),
        double(exchanged - before) / double(connections));
    (void)!::write(toChild[1], "x", 1);
    waitpid(child, nullptr, 0);
}

// Rates are in millions of bytes per second: 1 GiB in 0.5 s is about 2,147 MB/s. Against a direct
// run of 0.4 s (2,684 MB/s) the ratio is 0.80, so below 1 means slower than the plain copy.
void report(const char* name, const Run& base, const Run& run) {
    double baseRate = double(base.bytes) / base.seconds / 1e6;
    double rate = double(run.bytes) / run.seconds / 1e6;
    std::printf("%-40s %8.0f MB/s  direct %8.0f MB/s  ratio %.2f  (%llu bytes)\n", name, rate,
                baseRate, rate / baseRate, static_cast<unsigned long long>(run.bytes));
}

}  // namespace

int main(int argc, char** argv) {
    // Mode words may come in any order. The connection count lands in the set too, where nothing
    // looks for it.
    std::set<std::string> modes(argv + 1, argv + argc);
    bool all = modes.empty();
    if (all || modes.count("throughput")) {
        // The machine is shared: each configuration runs kRounds times, interleaved with
        // the others, and its fastest run counts.
        constexpr int kRounds = 3;
        for (Payload payload : {Payload::TLS, Payload::HTTP}) {
            const char* kind = payload == Payload::TLS ? "TLS pass-through" : "HTTP body";
            // The huge starting time makes the first finished run replace it.
            Run direct{1e9, 0}, big{1e9, 0}, small{1e9, 0};
            auto keepBest = [](Run& best, const Run& r) {
                if (r.seconds < best.seconds) best = r;
            };
            for (int round = 0; round < kRounds; ++round) {
                keepBest(direct, throughput(payload, kRelayBlockSize, false));
                keepBest(big, throughput(payload, kRelayBlockSize, true));
                keepBest(small, throughput(payload, 5120, true));
            }
            report((std::string(kind) + ", proxy 64 KiB blocks").c_str(), direct, big);
            report((std::string(kind) + ", proxy 5120-byte blocks").c_str(), direct, small);
        }
    }
    if (all || modes.count("memory")) {
        size_t n = 10000;
        // The number is the word right after "memory": "memory 500" measures 500, while "memory"
        // as the last word keeps 10,000.
        for (int i = 1; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "memory") n = std::strtoul(argv[i + 1], nullptr, 10);
        memory(n);
    }
    return 0;
}
