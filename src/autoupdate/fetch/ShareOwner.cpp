#include "autoupdate/fetch/ShareOwner.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "autoupdate/base/SystemLog.h"
#include "foundation/resources/FileBytes.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {

// More groups than this are not taken over: the primary group and the first ones
// still stand.
constexpr int kMaxGroups = 1024;

// What the child answers: the file's status beside the descriptor, or, without
// one, the step that failed and its errno.
struct Answer {
    struct stat st;
    int step;
    int error;
};

// The child's steps, as the log names them.
enum Step { kNoAnswer, kSetGroups, kSetResGid, kSetResUid, kOpen, kFstat, kRegular, kSteps };
constexpr const char* kStepNames[kSteps] = {
    "no answer", "setgroups", "setresgid", "setresuid", "open", "fstat", "not a regular file"};

// Tells the daemon which step failed and why, and ends the child.
[[noreturn]] void failIn(int answer, Step step, int error) {
    Answer a{};
    a.step = step;
    a.error = error;
    ::syscall(SYS_sendto, answer, &a, sizeof a, MSG_NOSIGNAL, nullptr, 0);
    ::_exit(1);
}

// A mount point as mountinfo writes it: blanks, tabs, newlines and backslashes as
// three octal digits after a backslash.
std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find(by, at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::optional<uint32_t> number(std::string_view text) {
    uint32_t v = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

bool holds(const std::string& point, const std::string& path) {
    if (point == "/") return true;
    return path.size() >= point.size() && path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

// `path` with as much of it as root can resolve made canonical: the mount a share
// lies under refuses root even a look at its top.
std::optional<std::string> canonical(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string head = path, rest;
    for (;;) {
        if (char* real = ::realpath(head.c_str(), nullptr)) {
            std::string out = real;
            free(real);
            if (rest.empty()) return out;
            return out == "/" ? rest : out + rest;
        }
        size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") return std::nullopt;
        rest = head.substr(slash) + rest;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

}  // namespace

std::vector<gid_t> ownerGroups(const MountOwner& owner) {
    std::vector<gid_t> groups{owner.gid};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(owner.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return groups;
    int count = kMaxGroups;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, owner.gid, groups.data(), &count) < 0) count = kMaxGroups;
    groups.resize(static_cast<size_t>(std::max(count, 1)));
    groups[0] = owner.gid;
    return groups;
}

namespace {

// The child: only system calls from here to its end (the daemon has other threads,
// whose locks this copy of it may hold).
[[noreturn]] void openInChild(int answer, const MountOwner& owner, const std::vector<gid_t>& groups,
                              const char* path) {
    // Nothing of the daemon's stays open in a process its owner may signal.
    if (answer > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(answer - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(answer + 1), ~0U, 0U);
    // errno is the child's own copy: a system call's failure is read right after it.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
        failIn(answer, kSetGroups, errno);
    if (::syscall(SYS_setresgid, owner.gid, owner.gid, owner.gid) != 0)
        failIn(answer, kSetResGid, errno);
    if (::syscall(SYS_setresuid, owner.uid, owner.uid, owner.uid) != 0)
        failIn(answer, kSetResUid, errno);
    // The owner may not look into this copy of the daemon, and it ends with it.
    ::syscall(SYS_prctl, PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<long>(SIGKILL), 0L, 0L, 0L);
    long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failIn(answer, kOpen, errno);
    Answer a{};
    if (::syscall(SYS_fstat, fd, &a.st) != 0) failIn(answer, kFstat, errno);
    if (!S_ISREG(a.st.st_mode)) failIn(answer, kRegular, 0);
    int sent = static_cast<int>(fd);
    iovec data{&a, sizeof a};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sent)] = {};
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof sent);
    memcpy(CMSG_DATA(c), &sent, sizeof sent);
    ::_exit(::syscall(SYS_sendmsg, answer, &m, MSG_NOSIGNAL) == sizeof a ? 0 : 1);
}

// The descriptor and status the child sent, or an invalid descriptor and, in
// `failed`, the step that failed and its errno (kNoAnswer: none came in time).
foundation::UniqueFd receiveAnswer(int from, struct stat& st, std::chrono::milliseconds limit,
                                   Answer& failed) {
    pollfd p{from, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return {};
    Answer a{};
    iovec data{&a, sizeof a};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(from, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof a) && a.step > kNoAnswer && a.step < kSteps) failed = a;
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int)))
        return {};
    int fd = -1;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    foundation::UniqueFd received(fd);
    if (n != static_cast<ssize_t>(sizeof a) || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        !S_ISREG(a.st.st_mode))
        return {};
    st = a.st;
    return received;
}

}  // namespace

namespace {

// Children killed but not yet ended (the worker thread's only).
std::vector<pid_t>& leftChildren() {
    static std::vector<pid_t> left;
    return left;
}

bool reaped(pid_t pid) {
    int status;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Gone already (ECHILD) counts as reaped.
    return r != 0;
}

}  // namespace

size_t reapLeftChildren() {
    auto& left = leftChildren();
    left.erase(std::remove_if(left.begin(), left.end(), reaped), left.end());
    return left.size();
}

void reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    reapLeftChildren();
    foundation::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd p{ended.get(), POLLIN, 0};
    if (ended && limit.count() > 0) {
        while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
        }
    }
    if (!reaped(pid)) leftChildren().push_back(pid);
}

std::optional<MountFound> mountHolding(std::string_view mountinfo, const std::string& path) {
    std::optional<MountFound> best;
    for (std::string_view line : split(mountinfo, '\n')) {
        std::vector<std::string_view> fields = split(line, ' ');
        if (fields.size() < 10) continue;
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size()) continue;
        std::string point = unescaped(fields[4]);
        if (!holds(point, path) || (best && point.size() < best->point.size())) continue;
        MountFound found{point, std::nullopt};
        std::optional<uint32_t> uid, gid;
        for (std::string_view option : split(fields[dash + 3], ',')) {
            if (option.rfind("user_id=", 0) == 0) uid = number(option.substr(8));
            if (option.rfind("group_id=", 0) == 0) gid = number(option.substr(9));
        }
        if (uid && gid) found.named = MountOwner{*uid, *gid};
        best = std::move(found);
    }
    return best;
}

std::optional<MountOwner> mountOwner(const std::string& path) {
    auto real = canonical(path);
    if (!real) return std::nullopt;
    auto info = foundation::readFileBytes("/proc/self/mountinfo", kMaxMountInfoBytes);
    if (!info) return std::nullopt;
    auto mount = mountHolding(info.value(), *real);
    if (!mount) return std::nullopt;
    std::optional<MountOwner> owner = mount->named;
    struct stat st {};
    if (!owner && ::stat(mount->point.c_str(), &st) == 0) owner = MountOwner{st.st_uid, st.st_gid};
    if (!owner || owner->uid == 0) return std::nullopt;
    return owner;
}

foundation::UniqueFd openAsOwner(const MountOwner& owner, const std::string& path, struct stat& st,
                                 std::chrono::milliseconds limit) {
    if (path.find('\0') != std::string::npos) return {};
    const std::vector<gid_t> groups = ownerGroups(owner);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
    foundation::UniqueFd mine(pair[0]), theirs(pair[1]);
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) openInChild(theirs.get(), owner, groups, path.c_str());
    theirs.reset();
    Answer failed{};
    foundation::UniqueFd fd = receiveAnswer(mine.get(), st, limit, failed);
    // A child that has not answered hangs on the share: it goes, and is not waited
    // for long (a request the share never answers holds it even past SIGKILL).
    if (!fd) ::kill(pid, SIGKILL);
    reapWithin(pid, kChildEndWait);
    if (!fd) {
        std::string why = kStepNames[failed.step];
        if (failed.error != 0) why += std::string(": ") + strerror(failed.error);
        asl_log_separate_lines(ZELMOR_LEVEL_ERR, path + " could not be read as its owner (uid " +
                                                     std::to_string(owner.uid) + "): " + why);
    }
    return fd;
}

}  // namespace autoupdate
