// av-log-listener --out FILE [--socket PATH]
//
// Listens on the anti-virus daemon's log socket (the path table's, unless --socket
// names another) and appends one line per message to FILE:
//
//     <sender>\t<kind>\t<time>\t<text>\n
//
// with "\\", tab and line feed in the text written as "\\\\", "\\t" and "\\n". A
// message is taken only when the peer sent exactly 2848 bytes starting with the
// words 6 and 5; anything else becomes a line "malformed\t<bytes received>". Each
// line is flushed before the next connection is taken. Writes "ready" once it
// listens; stops on SIGTERM or SIGINT and removes its socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/core/Paths.h"
#include "services/log/LogSink.h"

namespace {

constexpr size_t kMessageBytes = 2848;
constexpr size_t kSenderOffset = 8, kSenderBytes = 128;
constexpr size_t kTextOffset = 136, kTextBytes = 2048;
constexpr size_t kTimeOffset = 2840, kKindOffset = 2844;

volatile sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

uint32_t word(const unsigned char* m, size_t off) {
    uint32_t v;
    memcpy(&v, m + off, 4);
    return v;
}

std::string field(const unsigned char* m, size_t off, size_t size) {
    const char* p = reinterpret_cast<const char*>(m + off);
    return std::string(p, strnlen(p, size));
}

int usage() {
    fprintf(stderr, "usage: av-log-listener --out FILE [--socket PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, path = foundation::paths::get(foundation::paths::Location::AvLogSocket);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
        else if (strcmp(argv[i], "--socket") == 0)
            path = argv[i + 1];
        else
            return usage();
    }
    if (out.empty() || argc % 2 == 0) return usage();
    FILE* file = fopen(out.c_str(), "a");
    if (!file) {
        perror(out.c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return 1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        perror(path.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: accept returns on a signal
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    printf("ready\n");
    fflush(stdout);

    unsigned char message[kMessageBytes + 1];
    while (!g_stop) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        size_t got = 0;
        while (got < sizeof message) {
            ssize_t n = read(c, message + got, sizeof message - got);
            if (n < 0 && errno == EINTR && !g_stop) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(c);
        if (got != kMessageBytes || word(message, 0) != 6 || word(message, 4) != 5) {
            fprintf(file, "malformed\t%zu\n", got);
        } else {
            std::string text = services::log::escapeLine(field(message, kTextOffset, kTextBytes));
            fprintf(file, "%s\t%u\t%u\t%s\n", field(message, kSenderOffset, kSenderBytes).c_str(),
                    word(message, kKindOffset), word(message, kTimeOffset), text.c_str());
        }
        fflush(file);
    }
    unlink(path.c_str());
    fclose(file);
    return 0;
}
