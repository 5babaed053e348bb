// ZelmorUpdate: the command-line client of the update daemon's status sockets.
//
// Run without arguments it prints a banner, asks the daemon for its status, asks it
// to update when it is idle, and then follows the status, one line of text per
// change (progress in steps of 10 %), until the update reaches a final state.
// Ctrl-C asks the daemon to cancel the update. Root speaks to the daemon's owner-only
// socket, everyone else to the socket for everyone.
//
// Exit status: 0 once the update ended (also with an update error, and when the
// daemon refused a cancel or stopped), 1 when the daemon cannot be reached, a
// message is lost or short, the daemon refuses to update or is not configured, or
// SIGPIPE arrives; 22 for an internal fault (a status the daemon never sends).
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "autoupdate/StatusRecord.h"
#include "foundation/core/BuildVersion.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

using namespace autoupdate;
using foundation::RunLoop;
using foundation::UniqueFd;
using foundation::paths::Location;

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitInternal = 22;
constexpr uint32_t kProgressStep = 10;
constexpr const char* kNotice = "Press Ctrl-C to cancel the update.";

[[noreturn]] void fail(const char* text) {
    fputs(text, stderr);
    exit(kExitFailure);
}

// A connection to one of the daemon's sockets, or an empty descriptor with the
// reason in `error`.
UniqueFd connectTo(const std::string& path, int& error) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    error = errno;
    if (!fd) return fd;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = ENAMETOOLONG;
        return {};
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

// Ends the tool when the daemon's socket cannot be reached: the error text, then
// what to do about it.
[[noreturn]] void unreachable(const char* format, const std::string& path, int error) {
    fprintf(stderr, format, path.c_str());
    if (error == ENOENT || error == ECONNREFUSED)
        fputs(
            "The update daemon is not running: start it with "
            "\"systemctl enable --now zelmor-autoupdate\".\n",
            stderr);
    else
        fprintf(stderr, "The update daemon's socket could not be reached: %s.\n", strerror(error));
    exit(kExitFailure);
}

// The daemon has no usable server: its text, then what an administrator sets.
void notConfigured() {
    printf("Zelmor AutoUpdate is not configured!\n\n");
    printf(
        "Name an update server in %s: PrimaryServerType 1 (HTTP) or 2 (file share) and "
        "PrimaryServerURL;\nthe vendor service (type 0) also needs a user name and password "
        "from the settings server.\nThen restart the daemon: \"systemctl restart "
        "zelmor-autoupdate\".\n",
        foundation::paths::get(Location::UpdateLocalPrefs).c_str());
    fflush(stdout);
}

enum class Transfer { Done, Failed, Short };

Transfer sendMessage(int fd, const lk_ipc_message& m) {
    ssize_t n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
    if (n < 0) return Transfer::Failed;
    return n == static_cast<ssize_t>(sizeof m) ? Transfer::Done : Transfer::Short;
}

// One whole message; a peer that closes before it is complete gives Short.
Transfer receiveMessage(int fd, lk_ipc_message& m) {
    ssize_t n = recv(fd, &m, sizeof m, MSG_WAITALL);
    if (n < 0) return Transfer::Failed;
    return n == static_cast<ssize_t>(sizeof m) ? Transfer::Done : Transfer::Short;
}

// The socket for every request: root uses the owner-only one, where its requests
// have slots no other user can take and the update it follows is its own.
std::string requestSocket() {
    return foundation::paths::get(geteuid() == 0 ? Location::UpdateSecureSocket
                                                 : Location::UpdateSocket);
}

struct StatusText {
    const char* text;
    FILE* stream;
    bool stop;
};

// What the daemon reports in a final error state, by its error word.
const char* errorText(int32_t state, uint32_t error) {
    switch (state) {
        case kLKStatusDownloadError: {
            static const char* const texts[] = {
                "Access was denied!\n\n",
                "Proxy authenication required!\n\n",
                "Connection timed out!\n\n",
                "Server could not be found!\n\n",
                "Server was not available! \n\n",
                "Server was not available!\n\n",
                "Server error occured!\n\n",
                "Unexpected error occured!\n\n",
                "URL is invalid!\n\n",
                "Proxy server was not available!\n\n",
            };
            return error < std::size(texts) ? texts[error] : nullptr;
        }
        case kLKStatusCopyError: {
            static const char* const texts[] = {
                "Server was not available!\n\n",
                "Server error occured\n\n",
                "Server was not available!\n\n",
                "Unexpected error occured!\n\n",
            };
            return error < std::size(texts) ? texts[error] : nullptr;
        }
        case kLKStatusUpdateError: {
            static const char* const texts[] = {
                "Update failed!\n\n",
                "Verification failed!\n\n",
                "Unexpected error occured!\n\n",
                "Update failed!\n\n",
                "Unexpected error occured!\n\n",
            };
            return error < std::size(texts) ? texts[error] : nullptr;
        }
        case kLKStatusCheckError:
            if (error <= 1) return "Server is invalid!\n\n";
            return error == 2 ? "Unexpected error occured!\n\n" : nullptr;
        case kLKStatusMountError:
            return error == 3 ? "URL is invalid!\n\n" : "Server could not be found!\n\n";
        default:
            return nullptr;
    }
}

class UpdateClient {
  public:
    UpdateClient() : loop_(RunLoop::current()) { message_.code = kLKGetStatus; }

    int run() {
        printf("Zelmor AutoUpdate Tool\nVersion %s\n%s\n\n", ZELMOR_BUILD_VERSION, kNotice);
        fflush(stdout);
        // Signals are taken on the loop from the start, so that a Ctrl-C while the
        // daemon is being asked cancels instead of killing the tool half-way.
        auto intr = loop_.addSignal(SIGINT, [this](const signalfd_siginfo&) { interrupted(); });
        auto pipe = loop_.addSignal(SIGPIPE, [](const signalfd_siginfo&) {
            fail("\nError: Signal SIGPIPE received!\n\n");
        });
        if (!intr || !pipe) errx(kExitInternal, "CFMachPortCreate");

        std::string path = requestSocket();
        int error = 0;
        watch_ = connectTo(path, error);
        if (!watch_) unreachable("Error: create socket signature %s!\n\n", path, error);
        // The first request carries a state that never matches: answered at once.
        message_.record.state = kLKStatusNone;
        if (sendMessage(watch_.get(), message_) != Transfer::Done)
            fail("Error: send message failed (kLKGetStatus)!\n\n");
        lk_ipc_message reply{};
        switch (receiveMessage(watch_.get(), reply)) {
            case Transfer::Failed:
                fail("Error: receive message failed (kLKGetStatus)!\n\n");
            case Transfer::Short:
                fail("Error: wrong reply size (kLKGetStatus)!\n\n");
            case Transfer::Done:
                break;
        }
        message_.record = reply.record;
        if (sendMessage(watch_.get(), message_) != Transfer::Done)
            fail("Error: send message failed!\n\n");
        watchSource_ = loop_.addIo(watch_.get(), EPOLLIN, [this](uint32_t) { MessageHandler(); });
        if (!watchSource_) errx(kExitInternal, "CFSocketCreateRunLoopSource");

        int32_t state = message_.record.state;
        if (isFinalState(state)) {
            requestUpdate();
        } else if (state == kLKStatusNotConfigured) {
            notConfigured();
            return kExitFailure;
        } else {
            OutputStatus();
        }
        loop_.run();
        return kExitDone;
    }

  private:
    // The texts of a failed one-shot request.
    struct RequestTexts {
        const char* connect;  // with the socket path
        const char* send;
        const char* receive;
        const char* size;
    };

    // Sends `code` on a connection of its own (root: the owner-only socket) and
    // answers the reply's code; any failure ends the tool.
    static uint32_t oneShot(uint32_t code, const RequestTexts& texts) {
        std::string path = requestSocket();
        int error = 0;
        UniqueFd fd = connectTo(path, error);
        if (!fd) unreachable(texts.connect, path, error);
        lk_ipc_message request{};
        request.code = code;
        if (sendMessage(fd.get(), request) != Transfer::Done) fail(texts.send);
        lk_ipc_message reply{};
        switch (receiveMessage(fd.get(), reply)) {
            case Transfer::Failed:
                fail(texts.receive);
            case Transfer::Short:
                fail(texts.size);
            case Transfer::Done:
                break;
        }
        return reply.code;
    }

    // The daemon is idle: ask it to update. Its first state arrives on the watch.
    void requestUpdate() {
        static constexpr RequestTexts kTexts{"Error: create socket signature %s!\n\n",
                                             "Error: send message failed (kLKUpdateNow)!\n\n",
                                             "Error: receive message failed (kLKUpdateNow)!\n\n",
                                             "Error: wrong reply size (kLKUpdateNow)!\n\n"};
        if (oneShot(kLKUpdateNow, kTexts) == kLKRefused)
            fail("Unable to perform an update at this time!\n\n");
    }

    void MessageHandler() {
        lk_ipc_message reply{};
        switch (receiveMessage(watch_.get(), reply)) {
            case Transfer::Failed:
                fail("Error: receive message failed!\n\n");
            case Transfer::Short:
                fail("Error: wrong reply size!\n\n");
            case Transfer::Done:
                break;
        }
        message_.record = reply.record;
        OutputStatus();
        // After a final state the daemon may already have closed the connection
        // (it does when it stops): nothing more is asked.
        if (stopped_) return;
        if (sendMessage(watch_.get(), message_) != Transfer::Done)
            fail("Error: send message failed!\n\n");
    }

    // The percentage of the transfer, in steps of 10; none while the total is
    // unknown. Counts are unsigned: transfers above 2 GiB are common.
    std::optional<int> progressStep() const {
        const lk_status_record& r = message_.record;
        if (r.total_bytes == 0) return std::nullopt;
        uint64_t percent = uint64_t{r.done_bytes} * 100 / r.total_bytes;
        return static_cast<int>(percent / kProgressStep * kProgressStep);
    }

    void showProgress(const char* format) {
        auto step = progressStep();
        if (!step || *step == last_) return;
        fprintf(stderr, format, *step);
        single_ = true;
        last_ = *step;
    }

    // The vendor updater counts files, not a known total: one notice per run.
    void showVendorNotice() {
        if (auto step = progressStep()) last_ = *step;
        if (gDisplayOnce_) return;
        fputs("Downloading...\n\n", stderr);
        gDisplayOnce_ = true;
    }

    void OutputStatus() {
        const lk_status_record& r = message_.record;
        switch (r.state) {
            case kLKStatusDownloading:
                return showProgress("Downloaded %d%%\n");
            case kLKStatusCopying:
                return showProgress("Copied %d%%\n");
            case kLKStatusVendorUpdating:
                return showVendorNotice();
            case kLKStatusInterrupted:
            case kLKStatusNone:
                stop();
                return;
            case kLKStatusNotConfigured:
                notConfigured();
                stop();
                return;
            default:
                break;
        }
        StatusText t = textFor(r);
        if (single_ && t.stream == stderr) {
            fputs("\n", stderr);
            single_ = false;
        }
        fputs(t.text, t.stream);
        if (t.stream == stdout) fflush(stdout);
        if (t.stop) stop();
    }

    static StatusText textFor(const lk_status_record& r) {
        switch (r.state) {
            case kLKStatusUpToDate:
                return {"Zelmor Anti-Virus is up-to-date\n\n", stdout, true};
            case kLKStatusUpdated:
                return {"Zelmor Anti-Virus was updated", stderr, true};
            case kLKStatusChecking:
                return {r.server_kind <= kLKPrimaryVendor ? "Checking primary server...\n\n"
                                                          : "Checking secondary server...\n\n",
                        stderr, false};
            case kLKStatusInstalling:
                return {"Updating Zelmor Anti-Virus...\n\n", stderr, false};
            case kLKStatusCancelling:
                return {"Cancelling update...\n\n", stderr, false};
            case kLKStatusCancelled:
                return {"Update was cancelled!\n\n", stderr, true};
            default:
                if (const char* text = errorText(r.state, r.error)) return {text, stderr, true};
                errx(kExitInternal, "OutputStatus switch");
        }
    }

    // Ctrl-C: ask the daemon to cancel; a refusal ends the tool.
    void interrupted() {
        static constexpr RequestTexts kTexts{"\nError: could not create socket signature %s!\n\n",
                                             "\nError: send message failed!\n\n",
                                             "\nError: receive message failed!\n\n",
                                             "\nError: wrong reply size!\n\n"};
        fputs("\n", stdout);
        fflush(stdout);
        if (oneShot(kLKCancelUpdate, kTexts) == kLKRefused) stop();
    }

    void stop() {
        stopped_ = true;
        loop_.stop(kExitDone);
    }

    RunLoop& loop_;
    lk_ipc_message message_{};  // the last status received; re-sent as the watch request
    int last_ = -1;             // the last progress step printed
    bool single_ = false;       // a progress line was printed: the next text after a blank
    bool gDisplayOnce_ = false;
    bool stopped_ = false;
    UniqueFd watch_;
    foundation::EventSource watchSource_;
};

}  // namespace

int main() {
    UpdateClient client;
    return client.run();
}
