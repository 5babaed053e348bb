/*
 * Supplies TLS ClientHello bytes to the tests, either built field by field or captured from a real
 * openssl client. The builders work from the inside out: extension data goes into a handshake
 * message, which is then cut into records. The capture listens on a loopback port, starts openssl
 * as a child process and returns the first record it sends, or an empty string on failure.
 */
#include "tls_hello_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tlstest {
namespace {

std::string be16(size_t v) {
    // The braces build the string from two characters, so zero bytes are kept: 300 gives 01 2C.
    // Values above 65535 lose their high bits.
    return {char((v >> 8) & 0xff), char(v & 0xff)};
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The s_client child: ended by its pid and reaped when the capture is done.
struct Child {
    pid_t pid = -1;
    ~Child() {
        // The check matters: kill with pid -1, left by a failed fork, would signal every process
        // it may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

std::string serverNameData(const std::string& host) {
    // For the host "ab" the entry is 00 00 02 61 62, and the list length 00 05 goes before it.
    std::string entry = std::string(1, '\0') + be16(host.size()) + host;
    return be16(entry.size()) + entry;
}

std::string clientHelloMessage(const std::vector<Extension>& extensions, bool withExtensions,
                               size_t sessionIdLength) {
    std::string body;
    body += "\x03\x03";            // client version
    body += std::string(32, 'R');  // random
    body += char(sessionIdLength) + std::string(sessionIdLength, 'S');
    body += be16(4) + std::string("\x13\x01\xc0\x2f", 4);  // two cipher suites
    body += std::string("\x01\x00", 2);                    // one compression method: none
    // Without extensions even the length field is left out, which differs from an empty list,
    // where a length of zero is written.
    if (withExtensions) {
        std::string block;
        for (const auto& e : extensions) block += be16(e.type) + be16(e.data.size()) + e.data;
        body += be16(block.size()) + block;
    }
    return std::string(1, '\x01') + char((body.size() >> 16) & 0xff) + be16(body.size() & 0xffff) +
           body;
}

std::string clientHello(const std::vector<Extension>& extensions, bool withExtensions,
                        size_t sessionIdLength) {
    return inRecords(clientHelloMessage(extensions, withExtensions, sessionIdLength), SIZE_MAX);
}

std::string inRecords(const std::string& message, size_t recordSize,
                      const std::vector<size_t>& emptyBefore) {
    const std::string header("\x16\x03\x01", 3);
    auto emptyAt = [&](size_t piece) {
        size_t count = 0;
        // Repeated indices add up: {1, 2, 2} puts one empty record before the second piece and two
        // before the third.
        for (size_t i : emptyBefore) count += i == piece;
        return count;
    };
    std::string out;
    size_t piece = 0;
    // A recordSize of SIZE_MAX puts the whole message in one record, as the first step already
    // passes its end; zero would never advance.
    for (size_t at = 0; at < message.size(); at += recordSize, ++piece) {
        for (size_t k = emptyAt(piece); k > 0; --k) out += header + be16(0);
        const std::string part = message.substr(at, recordSize);
        out += header + be16(part.size()) + part;
    }
    // The index is now the number of pieces written, so an entry equal to it puts empty records
    // after the message.
    for (size_t k = emptyAt(piece); k > 0; --k) out += header + be16(0);
    return out;
}

std::string largeClientHelloMessage(const std::string& host, size_t size) {
    const std::string name = serverNameData(host);
    // Handshake header, version, random, session id, the two length fields of the
    // cipher list and the extensions, one compression method, and the extension
    // headers.
    const size_t fixed = 4 + 2 + 32 + 33 + 2 + 2 + 2 + 4 + name.size() + 4;
    // The size must exceed the fixed part by at least 4, the bytes the cipher list starts with; a
    // smaller one would wrap around or be overshot.
    const size_t fill = size - fixed;
    // A suite takes two bytes, so the length is kept even and within its 16-bit field. For
    // "blocked.test" and 120000 bytes, fixed is 102 and fill 119898; 65534 go to the suites and
    // 54364 to the last extension.
    const size_t suites = std::min<size_t>(65534, fill) & ~size_t{1};
    std::string body = "\x03\x03" + std::string(32, 'R') + char(32) + std::string(32, 'S');
    std::string list("\x13\x01\xc0\x2f", 4);
    while (list.size() < suites) list += std::string("\x0a\x0a", 2);
    body += be16(list.size()) + list + std::string("\x01\x00", 2);
    const std::string extensions = be16(0) + be16(name.size()) + name + be16(21) +
                                   be16(fill - suites) + std::string(fill - suites, '\0');
    body += be16(extensions.size()) + extensions;
    return std::string(1, '\x01') + char((body.size() >> 16) & 0xff) + be16(body.size() & 0xffff) +
           body;
}

std::string capturedClientHello(const std::vector<std::string>& arguments) {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof addr;
    // The port is still zero here, so the system picks a free one and getsockname reads it back.
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
        return {};
    std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    std::vector<std::string> argv = {"openssl", "s_client", "-connect", target};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    // These pointers refer to the strings in argv, which must not change before the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    Child child;
    child.pid = fork();
    if (child.pid < 0) return {};
    if (child.pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("openssl", cargv.data());
        // Reached only if the exec fails; _exit ends the child without running the test process's
        // exit handlers. The parent then sees no connection and gives up at the deadline.
        _exit(127);
    }

    // Bounded wait: 10 s for the connection and the whole first record.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto remainingMs = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped at zero because poll takes a negative timeout as waiting without end.
        return int(std::max<long>(0, left.count()));
    };
    pollfd p{listener.fd, POLLIN, 0};
    if (poll(&p, 1, remainingMs()) != 1) return {};
    Fd conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) return {};
    std::string bytes;
    for (;;) {
        if (bytes.size() >= 5) {
            // The casts keep a length byte of 0x80 or more from turning negative. Length bytes 02
            // 00 mean 512, so 517 bytes are wanted with the header.
            size_t want = 5 + ((size_t(uint8_t(bytes[3])) << 8) | uint8_t(bytes[4]));
            if (bytes.size() >= want) return bytes.substr(0, want);
        }
        pollfd q{conn.fd, POLLIN, 0};
        if (poll(&q, 1, remainingMs()) != 1) return {};
        char buf[4096];
        ssize_t got = read(conn.fd, buf, sizeof buf);
        if (got <= 0) return {};
        bytes.append(buf, size_t(got));
    }
}

}  // namespace tlstest
