#include "webd/relay/QOVSplicePipe.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace webd {

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Pipes are made only while a process uses less than (divisor - 1) / divisor of its
// descriptor limit.
constexpr rlim_t kDescriptorsForPipesDivisor = 4;

thread_local bool tSigpipeHeld = false;

void discardRaisedSigpipe() {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    const timespec now{};
    while (sigtimedwait(&sigpipe, nullptr, &now) == SIGPIPE) {
    }
}

// A splice to a socket that takes nothing more raises SIGPIPE: unlike send(2) it has
// no flag against it. The signal is blocked in this thread for the call, and one the
// call raised is taken back before the mask is restored. A thread that blocks SIGPIPE
// itself keeps whatever is pending: it may be its own.
class SigpipeHeld {
  public:
    SigpipeHeld() {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    }
    ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    void discardRaised() {
        if (sigismember(&previous_, SIGPIPE) != 1) discardRaisedSigpipe();
    }

  private:
    sigset_t sigpipe_;
    sigset_t previous_;
};

}  // namespace

std::unique_ptr<QOVSplicePipe> QOVSplicePipe::create(size_t capacity, SpliceCall call) {
    int ends[2];
    if (capacity == 0 || pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // Descriptors are handed out lowest first, so a high one says most are in use: a
    // pipe's two are then left to new connections, which need them more.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(ends[1]) >=
            limit.rlim_cur / kDescriptorsForPipesDivisor * (kDescriptorsForPipesDivisor - 1))
        return nullptr;
    // Where the system does not let the pipe grow, it keeps what it has: the count of
    // bytes it holds is bounded by the capacity asked for all the same, and a full
    // kernel pipe only answers "nothing now".
    if (capacity <= static_cast<size_t>(INT32_MAX))
        (void)fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
    return std::unique_ptr<QOVSplicePipe>(new QOVSplicePipe(std::move(readEnd), std::move(writeEnd),
                                                            capacity, call ? call : ::splice));
}

void QOVSplicePipe::holdSigpipeInThisThread() {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    tSigpipeHeld = pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr) == 0;
}

bool QOVSplicePipe::isRefusal(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

ssize_t QOVSplicePipe::fillFrom(int socket, size_t length) {
    if (length > room()) length = room();
    if (length == 0) return 0;
    ssize_t n = call_(socket, nullptr, writeEnd_.get(), nullptr, length, kSpliceFlags);
    if (n > 0) held_ += static_cast<size_t>(n);
    return n;
}

ssize_t QOVSplicePipe::drainTo(int socket, size_t length) {
    if (length > held_) length = held_;
    if (length == 0) return 0;
    std::optional<SigpipeHeld> held;
    if (!tSigpipeHeld) held.emplace();
    ssize_t n = call_(readEnd_.get(), nullptr, socket, nullptr, length, kSpliceFlags);
    if (n < 0 && errno == EPIPE) {
        if (held)
            held->discardRaised();
        else
            discardRaisedSigpipe();
        errno = EPIPE;  // taking the signal back leaves errno of its own
    }
    if (n > 0) held_ -= static_cast<size_t>(n);
    return n;
}

size_t QOVSplicePipe::takeHeld(char* buffer, size_t length) {
    size_t taken = 0;
    while (taken < length && held_ > 0) {
        size_t want = length - taken < held_ ? length - taken : held_;
        ssize_t n = ::read(readEnd_.get(), buffer + taken, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
        held_ -= static_cast<size_t>(n);
    }
    return taken;
}

}  // namespace webd
