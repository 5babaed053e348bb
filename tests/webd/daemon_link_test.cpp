// The nftables link in a network namespace of the test's own, made in a child process
// so that nothing else sees its rules: redirection with the original destination, the
// trusted set, the mark, port 0, removal, and the table's end with its owner process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "webd/daemon/NftInterceptionLink.h"

namespace webd {
namespace {

constexpr uint32_t kMark = 0x5a57;

// Non-blocking, so that asking the listener that did not get the connection answers at once.
foundation::UniqueFd listenOn(const char* address, uint16_t port) {
    foundation::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Connects (optionally marked) and answers which listener took the connection, with
// the destination the link reports for it when the redirect listener took it.
std::string whereTo(NftInterceptionLink& link, int redirectListener, int originListener,
                    bool marked = false) {
    foundation::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (marked) setsockopt(c.get(), SOL_SOCKET, SO_MARK, &kMark, sizeof kMark);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    inet_pton(AF_INET, "198.51.100.10", &a.sin_addr);
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "refused";
    for (int l : {redirectListener, originListener}) {
        foundation::UniqueFd s(accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s) continue;
        if (l == originListener) return "direct";
        auto d = link.originalDestination(s.get());
        if (!d || d->address.ss_family != AF_INET) return "redirected, no destination";
        auto& in = reinterpret_cast<sockaddr_in&>(d->address);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return "redirected " + std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    return "lost";
}

bool tableExists() {
    return std::system("nft list table ip zelmor_webd >/dev/null 2>&1") == 0;
}

std::string runInNamespace() {
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 198.51.100.10/32 dev lo") != 0)
        return "skip";
    std::string out;
    {
        NftInterceptionLink link(kMark);
        if (link.attach() != InterceptionLink::Attach::Configured)
            return "attach failed: " + link.lastError();
        auto redirect = listenOn("127.0.0.1", 0);
        auto origin = listenOn("198.51.100.10", 8080);
        int r = redirect.get(), o = origin.get();
        out += "no port: " + whereTo(link, r, o) + "\n";
        link.setRedirectPort(portOf(r));
        out += "port: " + whereTo(link, r, o) + "\n";
        out += "marked: " + whereTo(link, r, o, true) + "\n";
        // Host bits are masked: the range covers the origin.
        link.setTrustedAddresses({{inet_addr("198.51.100.77"), 24}});
        out += "trusted: " + whereTo(link, r, o) + "\n";
        link.setTrustedAddresses({{inet_addr("10.0.0.0"), 8}});
        out += "trusted elsewhere: " + whereTo(link, r, o) + "\n";
        // A second attach starts from a clean table.
        link.attach();
        link.setRedirectPort(portOf(r));
        out += "attached again: " + whereTo(link, r, o) + "\n";
        link.setRedirectPort(0);
        out += "port 0: " + whereTo(link, r, o) + "\n";
        link.setRedirectPort(portOf(r));
        link.detach();
        out += "detached: " + whereTo(link, r, o) + (tableExists() ? " table left" : "") + "\n";
    }
    // The table goes with the process that made it, however that process ends.
    int ready[2];
    if (pipe(ready) != 0) return "pipe";
    pid_t owner = fork();
    if (owner == 0) {
        NftInterceptionLink link(kMark);
        char c = link.attach() == InterceptionLink::Attach::Configured ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    out += std::string("owner alive: ") + (c == '1' && tableExists() ? "table" : "none") + "\n";
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    out += std::string("owner killed: ") + (tableExists() ? "table" : "none") + "\n";
    return out;
}

TEST(DaemonLink, RedirectsExceptTrustedMarkedAndLoopbackAndLeavesNothingBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace and nftables need root";
    if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is not installed";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        std::string s = runInNamespace();
        (void)!write(out[1], s.data(), s.size());
        _exit(0);
    }
    close(out[1]);
    std::string summary;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) summary.append(buf, n);
    close(out[0]);
    waitpid(child, nullptr, 0);
    if (summary == "skip") GTEST_SKIP() << "no network namespace could be made here";
    EXPECT_EQ(summary,
              "no port: direct\n"
              "port: redirected 198.51.100.10:8080\n"
              "marked: direct\n"
              "trusted: direct\n"
              "trusted elsewhere: redirected 198.51.100.10:8080\n"
              "attached again: redirected 198.51.100.10:8080\n"
              "port 0: direct\n"
              "detached: direct\n"
              "owner alive: table\n"
              "owner killed: none\n");
}

}  // namespace
}  // namespace webd
