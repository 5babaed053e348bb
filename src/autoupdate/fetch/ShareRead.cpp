#include "autoupdate/fetch/ShareRead.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace autoupdate {

namespace {

// How often a silent child's reader asks whether to go on.
constexpr std::chrono::milliseconds kAskEvery{1000};
// The pipe holds this much, so that the child reads ahead while a block is written.
constexpr int kPipeBytes = 1 << 20;
// Bytes the child moves at a time.
constexpr size_t kChildStep = size_t{1} << 20;
// The child's own buffer where the file cannot be spliced.
constexpr size_t kChildBuffer = 64 * 1024;

// The child's first words on the pipe: the open's errno (0: opened) and the file's
// status. Smaller than PIPE_BUF, so it arrives whole.
struct OpenAnswer {
    int error;
    struct stat st;
};
static_assert(sizeof(OpenAnswer) <= PIPE_BUF);

void writeWhole(int to, const char* p, size_t n) {
    while (n > 0) {
        long w = ::syscall(SYS_write, to, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ::_exit(1);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The child: only system calls from here to its end (the daemon has other threads,
// whose locks this copy of it may hold).
[[noreturn]] void readInChild(int out, const MountOwner* owner, const std::vector<gid_t>& groups,
                              const char* path) {
    if (out > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(out - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0U, 0U);
    if (owner && (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                  ::syscall(SYS_setresgid, owner->gid, owner->gid, owner->gid) != 0 ||
                  ::syscall(SYS_setresuid, owner->uid, owner->uid, owner->uid) != 0))
        ::_exit(1);
    ::syscall(SYS_prctl, PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<long>(SIGKILL), 0L, 0L, 0L);
    // Non-blocking only for the open (a FIFO would wait for a writer).
    long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    OpenAnswer a{};
    if (fd < 0)
        a.error = errno;
    else if (::syscall(SYS_fstat, fd, &a.st) != 0)
        a.error = errno;
    else if (!S_ISREG(a.st.st_mode))
        a.error = EINVAL;
    writeWhole(out, reinterpret_cast<const char*>(&a), sizeof a);
    if (a.error != 0) ::_exit(1);
    ::syscall(SYS_fcntl, fd, F_SETFL, 0L);
    for (;;) {
        long n = ::syscall(SYS_splice, fd, nullptr, out, nullptr, kChildStep, 0U);
        if (n == 0) ::_exit(0);
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // A file system that cannot splice (or a filter that refuses the call):
        // through a buffer of the child's own.
        if (errno != EINVAL && errno != ENOSYS && errno != EPERM) ::_exit(1);
        char buffer[kChildBuffer];
        for (;;) {
            long r = ::syscall(SYS_read, fd, buffer, sizeof buffer);
            if (r == 0) ::_exit(0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) ::_exit(1);
            writeWhole(out, buffer, static_cast<size_t>(r));
        }
    }
}

}  // namespace

bool ShareRead::start(const std::string& path, const std::optional<MountOwner>& owner) {
    if (path.find('\0') != std::string::npos || pid_ >= 0) return false;
    reapLeftChildren();
    const std::vector<gid_t> groups = owner ? ownerGroups(*owner) : std::vector<gid_t>{};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    data_.reset(pipe[0]);
    foundation::UniqueFd theirs(pipe[1]);
    ::fcntl(theirs.get(), F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only costs calls
    ::fcntl(data_.get(), F_SETFL, O_NONBLOCK);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) readInChild(theirs.get(), owner ? &*owner : nullptr, groups, path.c_str());
    pid_ = pid;
    ended_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return static_cast<bool>(ended_);
}

ShareRead::~ShareRead() {
    finish();
}

void ShareRead::finish() {
    if (pid_ < 0) return;
    // Killed whether it ended or not: its pid is not given back until it is reaped.
    ::kill(pid_, SIGKILL);
    reapWithin(pid_, kChildEndWait);
    pid_ = -1;
}

ShareRead::Wait ShareRead::readable(int fd, Clock::time_point deadline, const GoOn& goOn) {
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return Wait::TimedOut;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kAskEvery).count()));
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Failed;
        if (ready == 0 && goOn && !goOn()) return Wait::Aborted;
    }
}

ShareRead::Wait ShareRead::opened(struct stat& st, int& error, Clock::time_point deadline,
                                  const GoOn& goOn) {
    OpenAnswer a{};
    size_t got = 0;
    while (got < sizeof a) {
        size_t n = 0;
        Wait w = read(reinterpret_cast<char*>(&a) + got, sizeof a - got, n, deadline, goOn);
        if (w != Wait::Ready) return w;
        // An end before the whole answer: the child could not even answer.
        if (n == 0) {
            error = EIO;
            return Wait::Failed;
        }
        got += n;
    }
    error = a.error;
    if (error != 0) return Wait::Failed;
    st = a.st;
    return Wait::Ready;
}

ShareRead::Wait ShareRead::read(char* into, size_t size, size_t& got, Clock::time_point deadline,
                                const GoOn& goOn) {
    got = 0;
    if (pid_ < 0) return Wait::Failed;
    for (;;) {
        ssize_t n = ::read(data_.get(), into, size);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Wait::Ready;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Wait::Failed;
        if (n < 0) {
            Wait w = readable(data_.get(), deadline, goOn);
            if (w != Wait::Ready) return w;
            continue;
        }
        // The end of the pipe: the child's exit status tells a whole file from a
        // read that failed.
        Wait w = readable(ended_.get(), deadline, goOn);
        if (w != Wait::Ready) return w;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r != pid_) return Wait::Failed;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Wait::Ready : Wait::Failed;
    }
}

}  // namespace autoupdate
