/*
 * Runs one outside helper process per mount or unmount request and talks to it over a stream
 * socket. lk_url_mount and lk_url_unmount build a HelperRun, send length-prefixed fields through
 * writeToMountprop, collect the reply with HelperRun::read, and call finish() before judging the
 * answer. One deadline, fixed when the HelperRun is built, covers sending, receiving and the wait
 * for the helper's end, so a slow step leaves less time for the next. A mount reply is decoded by
 * MountReply::parse, and its failure results are turned into mount words and log lines through the
 * kMountFailures table.
 */
#include "autoupdate/fetch/Share.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "autoupdate/base/ByteCursor.h"
#include "autoupdate/base/SystemLog.h"
#include "autoupdate/report/StatusLog.h"
#include "foundation/core/CleanSpawn.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {

using Clock = std::chrono::steady_clock;

// The longest mount reply: result, id, two lengths and two paths at their bound.
constexpr size_t kMaxMountReply = 4 + 2 + 4 + kMaxSharePath + 4 + kMaxSharePath;

// Waits until `fd` is ready for `events` (or hung up); false at the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew on every turn, so interrupted or empty polls cannot
        // stretch the deadline. It is cut to whole milliseconds: with under 1 ms left the count is
        // 0 and the wait is over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        // One poll lasts at most 1000 ms, which keeps the value within an int; with 2500 ms left,
        // an idle descriptor takes about three turns. A poll that times out returns 0 and falls
        // through to the next turn.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // A hang-up or error counts as ready, so that the caller's next send, recv or waitpid
        // finds out what happened instead of waiting for the deadline.
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// Sends the whole block, however many partial sends that takes. A size of 0 succeeds without
// touching the socket, so an empty user name or password goes out as its length alone.
bool sendAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline; EAGAIN leads
        // back to waitFor. MSG_NOSIGNAL turns a helper that closed its end into an EPIPE error
        // rather than a SIGPIPE for the daemon.
        ssize_t n = ::send(fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void logHelperFailure(const char* function, const char* what) {
    asl_log_separate_lines(ZELMOR_LEVEL_ERR, std::string(function) + ": " + what);
}

// A helper process for one request: started with one end of a socket pair as its
// standard input and output, ended by its pid and reaped whatever happens.
class HelperRun {
  public:
    // Any early return leaves pid_ at -1, which is how started() reports failure; callers must
    // check it before using the socket.
    HelperRun(const std::string& program, std::chrono::milliseconds limit)
        : deadline_(Clock::now() + limit) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        foundation::UniqueFd mine(pair[0]);
        // Closed in the daemon when the constructor returns. If it stayed open here, the helper's
        // exit would not show up as end of data on the other end.
        foundation::UniqueFd theirs(pair[1]);
        // A clean start (empty signal mask, default signal actions, a session of its
        // own): the daemon blocks its stop signals, and a helper must inherit neither
        // that nor what the daemon ignores. Only the socket reaches it, as 0 and 1.
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        char* envp[] = {nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 lack the close-on-exec flag that both ends of the pair carry, so
        // 0 and 1 survive the exec.
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        foundation::CleanSpawnAttributes attributes;
        pid_t pid = -1;
        // posix_spawn returns its error number directly and does not report through errno.
        int failed = ::posix_spawn(&pid, argv[0], &actions, attributes.get(), argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return;
        pid_ = pid;
        // Readable once the helper has ended: its end is waited for with the same
        // deadline as its answer.
        pidfd_.reset(::pidfd_open(pid, 0));
        socket_ = std::move(mine);
    }
    ~HelperRun() { finish(); }
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;

    bool started() const { return pid_ > 0; }
    int socket() const { return socket_.get(); }
    Clock::time_point deadline() const { return deadline_; }

    // Reads what the helper sends until `complete` says the reply is whole; false on
    // end of data, an error or the deadline.
    template <typename Complete>
    bool read(std::string& bytes, size_t limit, Complete complete) {
        char buffer[512];
        for (;;) {
            // Checked before the size limit and before any wait, so a reply that exactly fills the
            // limit still counts, and data already received is judged before an end of data is.
            if (complete(bytes)) return true;
            // The limit stops further reads but does not cut the last one: `bytes` can end up to
            // 511 bytes above it.
            if (bytes.size() >= limit || !waitFor(socket_.get(), POLLIN, deadline_)) return false;
            ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }

    bool write(const void* data, size_t size) {
        return sendAll(socket_.get(), data, size, deadline_);
    }

    // Closes the socket and waits for the helper until the deadline; one still
    // running then is killed. true when it ended by itself with status 0.
    bool finish() {
        // Closed first, so that a helper still reading sees end of data and can end by itself.
        socket_.reset();
        if (pid_ <= 0) return false;
        int status = 0;
        // The pidfd is tested first because poll ignores a negative descriptor and would sit out
        // the whole deadline.
        bool ended = pidfd_ && waitFor(pidfd_.get(), POLLIN, deadline_) &&
                     ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) {
            ::kill(pid_, SIGKILL);
            // Reaps the killed helper, so that no zombie remains; only an interrupted wait is
            // repeated.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Makes a second call harmless: the destructor calls finish() again after an explicit
        // call, and by then the pid may belong to another process.
        pid_ = -1;
        pidfd_.reset();
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    Clock::time_point deadline_;
    foundation::UniqueFd socket_;
    foundation::UniqueFd pidfd_;
    // Above 0 exactly while there is a helper still to be reaped.
    pid_t pid_ = -1;
};

}  // namespace

namespace {

// What each failure result of the mount helper means.
struct MountFailure {
    uint32_t result;
    uint32_t word;
    const char* line;  // for the product's log, or nullptr
};
// Different results can share a word: 3 and 6 both give kMountInvalidShare, but only 6 has a log
// line. Result 5 gives word 0, so a mount word of 0 does not mean success.
constexpr MountFailure kMountFailures[] = {
    {1, kMountFailed, nullptr},
    {2, kMountOtherError, nullptr},
    {3, kMountInvalidShare, nullptr},
    {kMountResultServerNotFound, kMountFailed, "Error: Server not found"},
    {kMountResultInvalidCredentials, kMountInvalidCredentials, "Error: Invalid credentials"},
    {kMountResultInvalidShare, kMountInvalidShare, "Error: Invalid share"},
};

const MountFailure* mountFailure(uint32_t result) {
    for (const MountFailure& f : kMountFailures)
        if (f.result == result) return &f;
    return nullptr;
}

}  // namespace

uint32_t mountErrorWord(uint32_t result) {
    const MountFailure* f = mountFailure(result);
    return f ? f->word : kMountFailed;
}

const char* mountErrorLine(uint32_t result) {
    const MountFailure* f = mountFailure(result);
    return f ? f->line : nullptr;
}

// Starts from the first byte on each call, as read() calls it again with a longer buffer; fields
// set by an incomplete attempt are simply overwritten. With paths of 6 and 10 bytes a whole reply
// is 4 + 2 + 4 + 6 + 4 + 10 = 30 bytes; after 20 of them the second length is known but its text
// is not, so the answer is Incomplete.
MountReply::Parse MountReply::parse(std::string_view bytes) {
    ByteCursor in(bytes);
    if (!in.native(result)) return Parse::Incomplete;
    if (result > kMountResultLast) return Parse::Invalid;
    // A failure reply is the four result bytes alone; waiting for an id or paths would run into
    // the deadline.
    if (result != kMountResultMounted) return Parse::Complete;
    if (!in.native(mountId)) return Parse::Incomplete;
    for (std::string* path : {&mountPoint, &shareFolder}) {
        uint32_t length = 0;
        if (!in.native(length)) return Parse::Incomplete;
        // Refused as soon as the length is known, before its bytes arrive. This bound also keeps a
        // valid reply within kMaxMountReply, 2060 bytes.
        if (length > kMaxSharePath) return Parse::Invalid;
        std::string_view text;
        if (!in.take(length, text)) return Parse::Incomplete;
        if (text.find('\0') != std::string_view::npos) return Parse::Invalid;
        path->assign(text);
    }
    return Parse::Complete;
}

ShareHelpers ShareHelpers::installed() {
    using foundation::paths::Location;
    return {foundation::paths::under(Location::Helpers, kMountHelper),
            foundation::paths::under(Location::Helpers, kUnmountHelper), std::chrono::seconds(120)};
}

// "bob" goes out as a four-byte 3 in native order and then three bytes. Callers bound the text to
// kMaxShareText first, so the cast to 32 bits loses nothing.
bool writeToMountprop(int socket, std::string_view text, Clock::time_point deadline) {
    uint32_t length = static_cast<uint32_t>(text.size());
    return sendAll(socket, &length, sizeof length, deadline) &&
           sendAll(socket, text.data(), text.size(), deadline);
}

int lk_url_mount(const std::string& shareUrl, const std::string& user, const std::string& password,
                 std::string& shareFolder, std::string& mountPoint, uint16_t& mountId,
                 uint32_t& mountError, const ShareHelpers& helpers) {
    // Set before any check, so each early return already carries a word. It keeps this value on
    // success too: callers must go by the return value. The other outputs change only on success.
    mountError = kMountFailed;
    for (const std::string* text : {&shareUrl, &user, &password})
        if (text->size() > kMaxShareText || text->find('\0') != std::string::npos) return 1;

    HelperRun helper(helpers.mountprop, helpers.limit);
    if (!helper.started()) {
        logHelperFailure("lk_url_mount", "the mount helper could not be started");
        return 1;
    }
    MountReply reply;
    std::string bytes;
    // The && chain keeps the protocol's order and stops at the first failure. The reply test also
    // ends reading on Invalid, so a malformed reply fails at once instead of using up the time
    // limit.
    bool answered = writeToMountprop(helper.socket(), shareUrl, helper.deadline()) &&
                    writeToMountprop(helper.socket(), user, helper.deadline()) &&
                    writeToMountprop(helper.socket(), password, helper.deadline()) &&
                    helper.read(bytes, kMaxMountReply, [&](const std::string& b) {
                        return reply.parse(b) != MountReply::Parse::Incomplete;
                    });
    // Parsed once more because read() only reports that the reply is no longer Incomplete;
    // Complete and Invalid still have to be told apart.
    bool valid = answered && reply.parse(bytes) == MountReply::Parse::Complete;
    helper.finish();
    if (!valid) {
        logHelperFailure("lk_url_mount", answered ? "the mount helper's reply is not valid"
                                                  : "the mount helper did not answer");
        return 1;
    }
    if (reply.result != kMountResultMounted) {
        mountError = mountErrorWord(reply.result);
        if (const char* line = mountErrorLine(reply.result)) lk_log_file(line);
        return 1;
    }
    // The parser accepts a path of length 0, but a mount without both paths is of no use to the
    // caller; mountError is still kMountFailed here.
    if (reply.shareFolder.empty() || reply.mountPoint.empty()) return 1;
    shareFolder = std::move(reply.shareFolder);
    mountPoint = std::move(reply.mountPoint);
    mountId = reply.mountId;
    return 0;
}

bool lk_url_unmount(uint16_t mountId, const std::string& mountPoint, const ShareHelpers& helpers) {
    if (mountPoint.size() > kMaxShareText) return false;
    HelperRun helper(helpers.unmountprop, helpers.limit);
    if (!helper.started()) {
        logHelperFailure("lk_url_unmount", "the unmount helper could not be started");
        return false;
    }
    std::string bytes;
    // The id follows the path as two raw bytes with no length before it. Reading stops once four
    // reply bytes are in; further ones are ignored.
    bool answered = writeToMountprop(helper.socket(), mountPoint, helper.deadline()) &&
                    helper.write(&mountId, sizeof mountId) &&
                    helper.read(bytes, sizeof(uint32_t),
                                [](const std::string& b) { return b.size() >= sizeof(uint32_t); });
    helper.finish();
    if (!answered) {
        logHelperFailure("lk_url_unmount", "the unmount helper did not answer");
        return false;
    }
    uint32_t result = 0;
    // Copied rather than cast, since the string's buffer is not a uint32_t object.
    memcpy(&result, bytes.data(), sizeof result);
    return result == 0;
}

}  // namespace autoupdate
