#include "autoupdate/daemon/StatusServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "autoupdate/base/FatalExit.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/Paths.h"
#include "foundation/core/Utf8.h"
#include "foundation/resources/PropertyList.h"

namespace autoupdate {

using foundation::Dictionary;
using foundation::Value;
namespace paths = foundation::paths;

struct StatusServer::Connection {
    foundation::UniqueFd fd;
    bool secure = false;
    uid_t uid = 0;        // the peer's, as the kernel told it at the accept
    uint64_t serial = 0;  // the order it was accepted in
    Role role = Role::Request;
    lk_ipc_message message{};
    size_t got = 0;
    foundation::EventSource io;
    // When the request being read must be complete; unset while none is pending.
    std::chrono::steady_clock::time_point deadline{};
};

namespace {

constexpr mode_t kSecureSocketMode = 0600;
constexpr mode_t kWorldSocketMode = 0666;
constexpr mode_t kLockMode = 0600;

bool sameText(const char (&a)[kLKTextBytes], const char (&b)[kLKTextBytes]) {
    return strncmp(a, b, kLKTextBytes) == 0;
}

void copyText(char (&to)[kLKTextBytes], const char (&from)[kLKTextBytes]) {
    size_t n = strnlen(from, kLKTextBytes - 1);
    memcpy(to, from, n);
    memset(to + n, 0, kLKTextBytes - n);
}

bool hasProgress(int32_t state) {
    return state == kLKStatusDownloading || state == kLKStatusCopying ||
           state == kLKStatusVendorUpdating;
}

bool hasError(int32_t state) {
    return state >= kLKStatusInstalling && state <= kLKStatusMountError;
}

sockaddr_un address(const std::string& path, socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        log_and_exit(kExitStatusSocket, "lk_ipc_init socket path too long");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

}  // namespace

StatusServer::StatusServer(foundation::RunLoop& loop, const UpdateClock& clock,
                           const StatusLimits& limits)
    : loop_(loop), clock_(clock), limits_(limits) {}

StatusServer::~StatusServer() {
    lk_ipc_destroy();
}

void StatusServer::attach(Scheduler& scheduler, Worker& worker) {
    scheduler_ = &scheduler;
    worker_ = &worker;
}

void StatusServer::makeSocket(Listener& listener) {
    const std::string& path = listener.path;
    const bool secure = listener.secure;
    foundation::UniqueFd& fd = listener.fd;
    const char* inUse = secure ? "lk_ipc_init CFSocketConnectToAddress failed, daemon already bound"
                               : "lk_ipc_init CFSocketConnectToAddress failed";
    const char* noBind = secure
                             ? "lk_ipc_init CFSocketSetAddress failed, couldn't create the socket"
                             : "lk_ipc_init CFSocketConnectToAddress failed";
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) log_and_exit(kExitStatusSocket, "lk_ipc_init CFSocketCreate failed");
    socklen_t len = 0;
    sockaddr_un addr = address(path, len);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(fd.get(), sa, len) != 0) {
        foundation::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), sa, len) == 0) log_and_exit(kExitStatusSocket, inUse);
        ::unlink(path.c_str());
        if (::bind(fd.get(), sa, len) != 0) log_and_exit(kExitStatusSocket, noBind);
    }
    // The mode is set on the path rather than through the umask, which belongs to
    // the whole process (the worker thread runs already). Until then the socket
    // has root's default mode, which lets no one else connect.
    if (::chmod(path.c_str(), secure ? kSecureSocketMode : kWorldSocketMode) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        log_and_exit(kExitStatusSocket, noBind);
    // New connections are taken once the loop has served the batch of ready
    // descriptors they came in, so that the hang-ups in it are counted off first: a
    // client asking once after the other never finds its own closed connections still
    // held against its share.
    listener.source = loop_.addIo(fd.get(), EPOLLIN, [this, &listener](uint32_t) {
        if (listener.acceptDeferred) return;
        listener.acceptDeferred = true;
        loop_.defer([this, &listener] {
            listener.acceptDeferred = false;
            if (listener.fd) accept(listener);
        });
    });
    if (!listener.source)
        log_and_exit(kExitStatusSocket, "lk_ipc_init CFSocketCreateRunLoopSource failed");
}

void StatusServer::lk_ipc_init() {
    grequests_.clear();
    gnotifies_.clear();
    busy_ = cancel_ = stopping_ = false;
    record_ = lk_status_record{};
    record_.state = lk_prefs_active() ? kLKStatusUpToDate : kLKStatusNotConfigured;
    record_.server_kind = kLKPrimaryVendor;
    record_.trigger = kLKTriggerOwner;
    record_.timestamp = static_cast<int32_t>(clock_.now());
    ::signal(SIGPIPE, SIG_IGN);

    secure_.path = paths::get(paths::Location::UpdateSecureSocket);
    secure_.secure = true;
    unsecure_.path = paths::get(paths::Location::UpdateSocket);
    unsecure_.secure = false;
    lockPath_ = paths::get(paths::Location::UpdateLock);
    statusPath_ = paths::under(paths::Location::UpdateCache, kPersistentStatusFile);
    makeSocket(secure_);
    makeSocket(unsecure_);
    // One sweep a second closes the connections whose request did not come in time,
    // and lets a socket that ran out of descriptors accept again.
    sweep_ = loop_.addTimer(
        std::chrono::seconds(1), [this] { sweep(); }, std::chrono::seconds(1));

    restore();
    if (record_.state == kLKStatusInterrupted) {
        // Stopped during an installation: follow it before anything else starts.
        scheduler_->lk_auto_disable();
        busy_ = true;
        worker_->lk_worker_update(kLKTriggerOwner, true, &record_, AutoUpdateCopyPreferences());
        return;
    }
    scheduler_->lk_auto_start();
}

void StatusServer::restore() {
    auto parsed = foundation::readPropertyListFile(statusPath_);
    if (!parsed || !parsed.value().isDictionary()) return;
    const Value& d = parsed.value();
    const Value& last = d["LastState"];
    if (!last.isNumber()) return;
    int64_t state = last.integerOr(-1);
    // A state this daemon never writes is no state to restore.
    if (state < 0 || state > kLKStatusLast) return;
    if (!lk_prefs_active() && state != kLKStatusInterrupted) return;
    record_.state = static_cast<int32_t>(state);

    const Value& kind = d["LastServerType"];
    if (!kind.isNumber()) return;
    record_.server_kind = static_cast<uint32_t>(kind.integerOr(0));
    const Value& url = d["LastServerURL"];
    if (!url.isString() || url.asString().size() >= kLKTextBytes) return;
    memset(record_.server_url, 0, sizeof record_.server_url);
    memcpy(record_.server_url, url.asString().data(), url.asString().size());
    const Value& time = d["LastTimeStamp"];
    if (!time.isNumber()) return;
    record_.timestamp = static_cast<int32_t>(time.integerOr(0));
    const Value& trigger = d["LastTrigger"];
    if (!trigger.isNumber()) return;
    record_.trigger = static_cast<uint32_t>(trigger.integerOr(0));

    const char* errorKey = nullptr;
    switch (record_.state) {
        case kLKStatusDownloadError:
            errorKey = "LastDownloadError";
            break;
        case kLKStatusCopyError:
            errorKey = "LastCopyError";
            break;
        case kLKStatusUpdateError:
            errorKey = "LastUpdateError";
            break;
        case kLKStatusCheckError:
            errorKey = "LastCheckError";
            break;
        case kLKStatusMountError:
            errorKey = "LastMountError";
            break;
        default:
            break;
    }
    if (errorKey && d[errorKey].isNumber())
        record_.error = static_cast<uint32_t>(d[errorKey].integerOr(0));
}

void StatusServer::persist() {
    std::string url = foundation::utf8Prefix(
        std::string_view(record_.server_url, strnlen(record_.server_url, kLKTextBytes)),
        kLKTextBytes - 1);
    auto error = static_cast<int64_t>(record_.error);
    Dictionary d{{"LastState", Value(record_.state)},
                 {"LastTrigger", Value(record_.trigger)},
                 {"LastServerType", Value(record_.server_kind)},
                 {"LastServerURL", Value(url)},
                 {"LastTimeStamp", Value(int64_t{record_.timestamp})},
                 {"LastCheckError", Value(error)},
                 {"LastDownloadError", Value(error)},
                 {"LastCopyError", Value(error)},
                 {"LastMountError", Value(error)},
                 {"LastUpdateError", Value(error)}};
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(statusPath_).parent_path(), ec);
    // Best effort: a failed write leaves the previous file as it was.
    (void)foundation::writePropertyListFile(statusPath_, Value(std::move(d)),
                                            foundation::PropertyListFormat::Xml);
}

void StatusServer::accept(Listener& listener) {
    for (size_t taken = 0; taken < limits_.acceptBatch; ++taken) {
        foundation::UniqueFd fd(
            ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(listener);
            return;
        }
        // Who is calling decides whether the connection may stay, before a byte of it
        // is read; one that may not is closed at once.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            !admit(peer.uid))
            continue;
        auto owned = std::make_unique<Connection>();
        Connection* c = owned.get();
        c->secure = listener.secure;
        c->uid = peer.uid;
        c->serial = ++accepted_;
        c->io = loop_.addIo(fd.get(), EPOLLIN | EPOLLRDHUP,
                            [this, c](uint32_t events) { readable(*c, events); });
        if (!c->io) continue;
        c->fd = std::move(fd);
        tally(c->uid, true);
        c->deadline = std::chrono::steady_clock::now() + limits_.requestLimit;
        connections_.emplace(c, std::move(owned));
        // Clients mostly write at once: reading now saves a turn of the loop.
        readable(*c, 0);
    }
}

void StatusServer::pauseAccepting(Listener& listener) {
    // The connection stays in the backlog and the socket stays readable: trying again
    // at once would spin for as long as the shortage lasts. The next sweep resumes;
    // nothing is made or freed meanwhile that could need a descriptor itself.
    listener.source.setIoEvents(0);
    listener.paused = true;
}

namespace {

// The uid other than root holding the most of `held`, and how many; {0, 0} when no
// such uid holds any.
std::pair<uid_t, size_t> heaviest(const std::map<uid_t, size_t>& held) {
    std::pair<uid_t, size_t> most{0, 0};
    for (const auto& [uid, n] : held)
        if (uid != 0 && n > most.second) most = {uid, n};
    return most;
}

size_t heldBy(const std::map<uid_t, size_t>& held, uid_t uid) {
    auto it = held.find(uid);
    return it == held.end() ? 0 : it->second;
}

}  // namespace

bool StatusServer::admit(uid_t uid) {
    if (uid == 0) return rootConnections_ < limits_.rootConnections;
    const size_t mine = heldBy(userConnections_, uid);
    if (mine >= limits_.userConnections) return false;
    if (othersConnections_ < limits_.othersConnections) return true;
    // Everyone else's share is full. A user holding fewer than another takes the place
    // of that other's oldest connection, so that a few users can never shut out one
    // more; among users holding about as many, the newcomer is refused.
    auto [most, count] = heaviest(userConnections_);
    if (count <= mine + 1) return false;
    Connection* oldest = nullptr;
    for (auto& [key, c] : connections_)
        if (c->fd && c->uid == most && (!oldest || c->serial < oldest->serial)) oldest = c.get();
    if (!oldest) return false;
    close(*oldest);
    return true;
}

// Whether `c` may join `table` within its share (root's, or everyone else's, of `limit`
// entries each). Everyone else's share full, a user with fewer entries than another
// takes the place of that other's oldest entry, as with connections (admit).
bool StatusServer::tableRoom(std::vector<Connection*>& table, const Connection& c, size_t limit) {
    if (tableShare(table, c) < limit) return true;
    if (c.uid == 0) return false;
    std::map<uid_t, size_t> held;
    for (Connection* e : table)
        if (e->uid != 0) ++held[e->uid];
    auto [most, count] = heaviest(held);
    if (count <= heldBy(held, c.uid) + 1) return false;
    // The table is in the order entries came: the first of that user's is its oldest.
    auto oldest = std::find_if(table.begin(), table.end(), [heaviestUid = most](Connection* e) {
        return e->uid == heaviestUid;
    });
    if (oldest == table.end()) return false;
    close(**oldest);
    return true;
}

void StatusServer::tally(uid_t uid, bool opened) {
    auto step = [opened](size_t& n) { opened ? ++n : --n; };
    if (uid == 0) return step(rootConnections_);
    step(othersConnections_);
    size_t& user = userConnections_[uid];
    step(user);
    if (user == 0) userConnections_.erase(uid);
}

// The entries of `table` in the share `c` belongs to: root's, or everyone else's.
size_t StatusServer::tableShare(const std::vector<Connection*>& table, const Connection& c) const {
    return static_cast<size_t>(std::count_if(
        table.begin(), table.end(), [&c](Connection* e) { return (e->uid == 0) == (c.uid == 0); }));
}

bool StatusServer::mayStartFromWorld(uid_t uid) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(worldStarts_,
                  [&](const auto& e) { return now - e.second >= limits_.worldStartInterval; });
    // Once per user, and a few for all users together: many users asking once each
    // must not make the daemon fetch the catalogue over and over either.
    return !worldStarts_.contains(uid) && worldStarts_.size() < limits_.worldStarts;
}

void StatusServer::sweep() {
    for (Listener* l : {&secure_, &unsecure_})
        if (l->paused && l->source.setIoEvents(EPOLLIN)) l->paused = false;
    auto now = std::chrono::steady_clock::now();
    for (auto& [key, c] : connections_)
        if (c->fd && c->deadline != std::chrono::steady_clock::time_point{} && now > c->deadline)
            close(*c);
}

void StatusServer::close(Connection& c) {
    std::erase(grequests_, &c);
    std::erase(gnotifies_, &c);
    c.io.reset();
    c.deadline = {};
    if (c.fd) {
        ::shutdown(c.fd.get(), SHUT_RDWR);
        tally(c.uid, false);
    }
    c.fd.reset();
    // The connection may be closing from inside its own callback: it goes once
    // that callback has returned.
    Connection* key = &c;
    loop_.defer([this, key] { connections_.erase(key); });
}

void StatusServer::readable(Connection& c, uint32_t events) {
    if (c.role == Role::Subscriber) {
        // Subscribers are not listened to; only their hang-up matters.
        char sink[256];
        ssize_t n;
        while ((n = ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
            (events & (EPOLLHUP | EPOLLERR)))
            close(c);
        return;
    }
    auto* bytes = reinterpret_cast<char*>(&c.message);
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), bytes + c.got, sizeof c.message - c.got, MSG_DONTWAIT);
        if (n > 0) {
            c.got += static_cast<size_t>(n);
            if (c.got == sizeof c.message) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A message begun on a waiting connection must be finished in time too.
            if (c.got > 0 && c.deadline == std::chrono::steady_clock::time_point{})
                c.deadline = std::chrono::steady_clock::now() + limits_.requestLimit;
            return;
        }
        close(c);
        return;
    }
    c.got = 0;
    c.deadline = {};
    if (c.role == Role::Request)
        lk_ipc_process(c);
    else
        lk_ipc_manage(c);
}

bool StatusServer::sendStatus(Connection& c, uint32_t code) {
    lk_ipc_message m{};
    m.code = code;
    m.record = record_;
    ssize_t n = ::send(c.fd.get(), &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(sizeof m);
}

void StatusServer::lk_ipc_process(Connection& c) {
    uint32_t code = c.message.code;
    uint32_t reply = kLKRefused;
    // Root is trusted with as many updates as it asks for, on either socket.
    const bool limitedFromWorld = !c.secure && c.uid != 0;
    switch (code) {
        case kLKUpdateNow:
            if (!lk_prefs_active()) {
                reply = kLKRefused;
            } else if (busy_ || cancel_ || stopping_) {
                // Root asking while an update runs makes it root's.
                if (c.secure) startedFromWorld_ = false;
                reply = kLKAccepted;
            } else if (limitedFromWorld && !mayStartFromWorld(c.uid)) {
                reply = kLKRefused;
            } else if (lk_ipc_start(!c.secure)) {
                if (limitedFromWorld) worldStarts_[c.uid] = std::chrono::steady_clock::now();
                startedBy_ = c.uid;
                worker_->lk_worker_update(c.secure ? kLKTriggerOwner : kLKTriggerWorld, false,
                                          nullptr, AutoUpdateCopyPreferences());
                reply = kLKAccepted;
            }
            break;
        case kLKCancelUpdate:
            // Once the helper installs, the installation cannot be called back. On the
            // world socket only the user who asked for the update there (or root)
            // may call it off.
            if (busy_ && !cancel_ && !stopping_ && record_.state != kLKStatusInstalling &&
                (c.secure || (startedFromWorld_ && (c.uid == startedBy_ || c.uid == 0)))) {
                cancel_ = true;
                record_.state = kLKStatusCancelling;
                lk_ipc_refresh();
                reply = kLKAccepted;
            }
            break;
        case kLKPreferencesChanged:
            if (c.secure) {
                reload();
                reply = kLKAccepted;
            }
            break;
        case kLKGetStatus:
            c.role = Role::Watching;
            if (!lk_ipc_handle(c, c.message.record)) close(c);
            return;
        case kLKSubscribe:
            if (!tableRoom(gnotifies_, c, limits_.subscribers)) {
                close(c);
                return;
            }
            c.role = Role::Subscriber;
            gnotifies_.push_back(&c);
            return;
        default:
            close(c);
            return;
    }
    sendStatus(c, reply);
    close(c);
}

void StatusServer::lk_ipc_manage(Connection& c) {
    if (!lk_ipc_handle(c, c.message.record)) close(c);
}

bool StatusServer::lk_ipc_handle(Connection& c, const lk_status_record& record) {
    if (!c.fd) return false;
    // Root following the running update through its own socket makes it root's.
    if (c.secure && busy_) startedFromWorld_ = false;
    // A watching client would take a failure the run goes on from for the end of the
    // update; it hears of the next server instead. A first request is answered.
    bool hold = anotherServer_ && isFinalState(record_.state) && record.state != kLKStatusNone;
    if (!hold && lk_ipc_check(record)) return sendStatus(c, kLKAccepted);
    if (std::find(grequests_.begin(), grequests_.end(), &c) != grequests_.end() ||
        !tableRoom(grequests_, c, limits_.waitingClients))
        return false;
    grequests_.push_back(&c);
    return true;
}

bool StatusServer::lk_ipc_check(const lk_status_record& r) const {
    const lk_status_record& cur = record_;
    if (r.state != cur.state || r.server_kind != cur.server_kind ||
        !sameText(r.server_url, cur.server_url) || r.trigger != cur.trigger)
        return true;
    if (hasProgress(cur.state))
        return r.total_files != cur.total_files || r.done_files != cur.done_files ||
               r.total_bytes != cur.total_bytes || !sameText(r.item_path, cur.item_path) ||
               r.done_bytes != cur.done_bytes;
    if (hasError(cur.state)) return r.error != cur.error;
    return false;
}

void StatusServer::lk_ipc_refresh() {
    std::vector<Connection*> waiting;
    waiting.swap(grequests_);
    for (Connection* c : waiting) {
        if (!c->fd) continue;
        if (!sendStatus(*c, kLKAccepted) || record_.state == kLKStatusInterrupted) close(*c);
    }
}

void StatusServer::lk_ipc_changed() {
    if (!busy_) {
        if (!lk_prefs_active()) {
            record_.state = kLKStatusNotConfigured;
            lk_ipc_refresh();
        } else if (record_.state == kLKStatusNotConfigured) {
            record_.state = kLKStatusUpToDate;
            lk_ipc_refresh();
        }
    }
    std::vector<Connection*> subscribers = gnotifies_;
    for (Connection* c : subscribers)
        if (!sendStatus(*c, kLKAccepted)) close(*c);
}

void StatusServer::reload() {
    lk_prefs_update();
    scheduler_->lk_auto_update();
    lk_log_update();
    lk_ipc_changed();
}

double StatusServer::lk_ipc_time() const {
    return record_.timestamp;
}

bool StatusServer::lk_ipc_start(bool fromWorld) {
    // In /run, owned by root, never through a link; a lock someone holds refuses
    // the update rather than freezing the main loop.
    foundation::UniqueFd fd(
        ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    int32_t when = 0;
    ssize_t n = ::pread(fd.get(), &when, sizeof when, 0);
    auto now = static_cast<int64_t>(clock_.now());
    if (n == static_cast<ssize_t>(sizeof when) && now - kLockWindow < when && when < now)
        return false;
    if (::fchmod(fd.get(), kLockMode) != 0 || ::ftruncate(fd.get(), 0) != 0) return false;
    lock_ = std::move(fd);
    busy_ = true;
    startedFromWorld_ = fromWorld;
    scheduler_->lk_auto_disable();
    return true;
}

void StatusServer::releaseLock() {
    if (lock_) {
        ::unlink(lockPath_.c_str());
        lock_.reset();
    }
    busy_ = false;
}

uint8_t StatusServer::report(const lk_status_record* record, bool more) {
    std::unique_lock lock(reportLock_);
    if (gone_) return kLKAbort;
    Pending p{record, more};
    pending_ = &p;
    lock.unlock();
    loop_.post([this] { serveReport(); });
    lock.lock();
    reportAnswered_.wait(lock, [&] { return p.answered || gone_; });
    if (pending_ == &p) pending_ = nullptr;
    return p.answered ? p.answer : uint8_t{kLKAbort};
}

void StatusServer::serveReport() {
    Pending* p;
    {
        std::lock_guard lock(reportLock_);
        p = pending_;
        pending_ = nullptr;
    }
    if (!p) return;
    uint8_t answer = kLKGoOn;
    lk_ipc_callback(p->record, p->more, answer);
    std::lock_guard lock(reportLock_);
    p->answer = answer;
    p->answered = true;
    reportAnswered_.notify_all();
}

void StatusServer::lk_ipc_callback(const lk_status_record* r, bool more, uint8_t& answer) {
    answer = kLKGoOn;
    lk_status_record previous = record_;
    anotherServer_ = false;
    if (stopping_) {
        loop_.stop();
        // An update that ended is kept as it ended; only one still installing is
        // interrupted (and resumed at the next start).
        if (r && isFinalState(r->state))
            record_.state = r->state;
        else if (record_.state == kLKStatusInstalling || (r && r->state == kLKStatusInstalling))
            record_.state = kLKStatusInterrupted;
        else if (r)
            record_.state = r->state;
        more = false;
        answer = kLKAbort;
    } else if (cancel_) {
        record_.state = r && isFinalState(r->state) ? r->state : int32_t{kLKStatusCancelled};
        cancel_ = false;
        more = false;
        answer = kLKAbort;
    } else if (r) {
        record_.state = r->state;
    }

    if (r) {
        copyText(record_.server_url, r->server_url);
        record_.server_kind = r->server_kind;
        record_.trigger = r->trigger;
        if (hasProgress(record_.state)) {
            record_.total_files = r->total_files;
            record_.done_files = r->done_files;
            record_.total_bytes = r->total_bytes;
            record_.done_bytes = r->done_bytes;
            copyText(record_.item_path, r->item_path);
        } else if (hasError(record_.state)) {
            record_.error = r->error;
        }
    } else if (record_.state != kLKStatusCancelled && record_.state != kLKStatusInterrupted) {
        // The worker dropped the job (no network).
        releaseLock();
        scheduler_->lk_auto_enable(true);
        if (!lk_prefs_active()) {
            record_.state = kLKStatusNotConfigured;
            lk_ipc_refresh();
        }
        return;
    }

    record_.timestamp = static_cast<int32_t>(clock_.now());
    if (isFinalState(record_.state)) {
        anotherServer_ = more;
        if (!more) {
            releaseLock();
            scheduler_->lk_auto_enable(false);
            if (record_.state != kLKStatusInterrupted && !lk_prefs_active())
                record_.state = kLKStatusNotConfigured;
            if (lk_ipc_check(previous)) lk_ipc_refresh();
        }
        if (lk_prefs_active() || record_.state == kLKStatusInterrupted) persist();
        if (record_.state != kLKStatusInterrupted && record_.state != kLKStatusNotConfigured)
            if (auto fatal = lk_log_status(record_)) exitWith(*fatal);
    } else if (lk_ipc_check(previous)) {
        lk_ipc_refresh();
    }
}

void StatusServer::lk_ipc_stop() {
    stopping_ = true;
    scheduler_->lk_auto_disable();
    if (!busy_) {
        record_.state = kLKStatusInterrupted;
        lk_ipc_refresh();
        loop_.stop();
    }
    worker_->lk_worker_stop();
}

void StatusServer::lk_ipc_destroy() {
    {
        // Reports after this are answered with abort: the main loop serves no more.
        std::lock_guard lock(reportLock_);
        gone_ = true;
        reportAnswered_.notify_all();
    }
    for (Listener* l : {&secure_, &unsecure_}) {
        if (l->fd) ::unlink(l->path.c_str());
        l->source.reset();
        l->fd.reset();
    }
    sweep_.reset();
    grequests_.clear();
    gnotifies_.clear();
    connections_.clear();
    rootConnections_ = othersConnections_ = 0;
    userConnections_.clear();
    if (lock_) releaseLock();
}

}  // namespace autoupdate
