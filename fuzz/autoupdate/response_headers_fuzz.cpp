// The update server's answers as the downloader reads them: status lines, header
// blocks (1xx blocks before the last, "Location" for redirects, challenges) and
// bodies, from a server of the target's own on the loopback interface. The input
// is up to four answers separated by a line "--next--"; the server gives the n-th
// connection the n-th answer whole and closes it, so that redirects to the same
// server and retries after a challenge meet the next one.
//
// Besides "no crash", the target checks what the downloader leaves: a transfer
// that succeeds leaves the file, no longer than the transfer's bound (or exactly
// the listed size); one that fails leaves no file and its word is one the run
// knows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "autoupdate/fetch/Download.h"
#include "common/FuzzInput.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"
#include "foundation/core/UniqueFd.h"

using namespace autoupdate;
using foundation::UniqueFd;

namespace {

constexpr size_t kMaxAnswers = 4;
constexpr uint64_t kBound = 4096;

// Answers each connection with the next scripted answer, then closes it.
class Server {
  public:
    Server() {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { run(); }).detach();
    }
    uint16_t port() const { return port_; }
    void script(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> lock(m_);
        answers_ = std::move(answers);
        next_ = 0;
    }

  private:
    void run() {
        for (;;) {
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            timeval t{1, 0};
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            // The request's header block; its body, if any, is not read.
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_);
                if (next_ < answers_.size()) answer = answers_[next_++];
            }
            for (size_t at = 0; at < answer.size();) {
                ssize_t n = ::send(c.get(), answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::shutdown(c.get(), SHUT_WR);
            // Until the client closes: a reset would lose what was sent.
            while (::recv(c.get(), buf, sizeof buf, 0) > 0) {
            }
        }
    }

    UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex m_;
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

Downloader& downloader() {
    static Downloader* d = [] {
        DownloadSettings s;
        // Every answer is whole and the connection closed: nothing here waits long.
        s.limits.connect = std::chrono::seconds(5);
        s.limits.lowSpeedTime = std::chrono::seconds(5);
        s.limits.transferBase = std::chrono::seconds(5);
        s.vendorHosts = {"update.example"};
        s.version = "1.0";
        return new Downloader(s);
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    static Server server;
    static const std::string dir = fuzz::makeScratchDir("headers");
    fuzz::FuzzInput in(data, size);
    // The first byte: whether the entry lists a size, and whether credentials go.
    uint8_t options = in.byte();
    std::string_view rest = in.rest();
    std::vector<std::string> answers;
    while (answers.size() < kMaxAnswers) {
        size_t sep = rest.find("\n--next--\n");
        answers.emplace_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 10);
    }
    server.script(answers);

    UrlGetRequest request;
    request.source = "http://127.0.0.1:" + std::to_string(server.port()) + "/update/file.bin";
    request.destination = dir + "/file.bin";
    if (options & 1) {
        request.size = 16;
        request.checksum = 1;
    } else {
        request.maxBytes = kBound;
    }
    if (options & 2) {
        request.user = "user";
        request.password = "secret";
    }
    UrlGetResult result;
    int r = downloader().get(request, {}, result);

    struct stat st {};
    bool there = ::stat(request.destination.c_str(), &st) == 0;
    if (r == 0) {
        if (!there) {
            std::fprintf(stderr, "a transfer that succeeded left no file\n");
            abort();
        }
        if ((options & 1) ? st.st_size != 16 : static_cast<uint64_t>(st.st_size) > kBound) {
            std::fprintf(stderr, "a file of %lld bytes taken\n",
                         static_cast<long long>(st.st_size));
            abort();
        }
    } else {
        static const uint32_t kWords[] = {
            kDownloadAuthFailed,    kDownloadProxyAuthFailed, kDownloadTimedOut,
            kDownloadConnectFailed, kDownloadServerError,     kDownloadMismatch,
            kDownloadReadFailed,    kDownloadWriteFailed,     kDownloadInvalidURL};
        bool known = false;
        for (uint32_t w : kWords) known |= result.downloadError == w;
        if (!known) {
            std::fprintf(stderr, "an unknown download word %u\n", result.downloadError);
            abort();
        }
        // A mismatch leaves its file for the run to overwrite; nothing else does.
        if (there && result.downloadError != kDownloadReadFailed) {
            std::fprintf(stderr, "a failed transfer (word %u) left its file\n",
                         result.downloadError);
            abort();
        }
    }
    ::unlink(request.destination.c_str());
    return 0;
}
