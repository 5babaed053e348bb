// The update daemon's status server against several clients at once, on its own
// sockets inside a private root. The input is a script: clients connect to the
// world socket or root's, write 2,084-byte messages whole, in pieces or cut short,
// half-close or vanish, and read what they are sent, while the server's loop turns
// in between.
//
// Besides "no crash" the target checks that every message the server sends is a
// whole, well-formed status message, and that the server stays answerable: with
// every client of the world socket still connected, root's socket answers a status
// request; once they are gone, so does the world socket.
//
// Every client here has the uid the target runs as. Run by root, the clients share
// root's room, which the script cannot fill. Run by anybody else, they all count
// against that one user's share, so that the per-uid bound is what the script meets:
// root's socket then answers exactly while the user holds less than its share, and
// once the script's clients are gone the user gets its whole share and not one
// connection more.
//
// The update worker is never started, so that an accepted update only holds the
// lock: everything stays on this thread and each input plays the same way again.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/daemon/Scheduler.h"
#include "autoupdate/daemon/StatusLimits.h"
#include "autoupdate/daemon/StatusServer.h"
#include "autoupdate/daemon/Worker.h"
#include "autoupdate/settings/Preferences.h"
#include "common/FuzzInput.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;
using foundation::UniqueFd;
using fuzz::FuzzInput;
namespace paths = foundation::paths;

namespace {

constexpr size_t kMaxScriptClients = 40;  // more than the server's tables hold
constexpr size_t kMaxSteps = 400;
// How long the server may take to answer the last, well-formed request: far more
// than a loop turn, so that only a server that no longer answers trips it.
constexpr std::chrono::seconds kAnswerLimit{5};

struct NoEngine : UpdateEngine {
    std::optional<Fatal> perform(uint32_t, const UpdatePreferences&, UpdateReporter&) override {
        return std::nullopt;
    }
    void resume(const lk_status_record&, UpdateReporter&) override {}
};

// The settings server's credentials: none, and the HTTP server below needs none.
struct NoCredentials : CredentialSource {
    std::map<std::string, std::string> fetch(std::initializer_list<const char*>) override {
        return {};
    }
};

// A private root with usable preferences: an HTTP server, no schedule.
void setUpRoot() {
    static bool done = [] {
        std::string dir = fuzz::makeScratchDir("status");
        setenv(paths::kRootVariable, dir.c_str(), 1);
        for (auto loc : {paths::Location::Run, paths::Location::UpdateCache,
                         paths::Location::Config, paths::Location::Log})
            std::filesystem::create_directories(paths::get(loc));
        static const PreferenceFiles files{paths::get(paths::Location::UpdateVendorPrefs),
                                           paths::get(paths::Location::UpdateLocalPrefs)};
        foundation::Dictionary prefs{{"PrimaryServerType", foundation::Value(1)},
                                     {"PrimaryServerURL", foundation::Value("http://127.0.0.1:9/")},
                                     {"UpdateInterval", foundation::Value(0)}};
        if (!foundation::writePropertyListFile(files.second, foundation::Value(prefs),
                                               foundation::PropertyListFormat::Xml))
            abort();
        static NoCredentials none;
        lk_prefs_set_sources(&files, &none);
        lk_prefs_init();
        return true;
    }();
    (void)done;
}

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// A message the server sent must be whole and make sense.
void checkMessage(const lk_ipc_message& m) {
    if (m.code != kLKAccepted && m.code != kLKRefused) abort();
    if (m.record.state < 0 || m.record.state > kLKStatusLast) abort();
    if (!memchr(m.record.server_url, 0, sizeof m.record.server_url)) abort();
}

struct Client {
    UniqueFd fd;
    bool secure = false;
    std::string pending;  // written by the script, not yet sent
    std::string received;
    lk_ipc_message last{};  // the last whole message received
    bool haveLast = false;
    bool closedByServer = false;  // the server's end is gone

    // Reads what is there; answers whether the whole of one message arrived.
    bool read() {
        bool whole = false;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closedByServer = true;
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
        while (received.size() >= sizeof(lk_ipc_message)) {
            memcpy(&last, received.data(), sizeof last);
            checkMessage(last);
            received.erase(0, sizeof last);
            haveLast = whole = true;
        }
        return whole;
    }
    void send(size_t n) {
        n = std::min(n, pending.size());
        ssize_t sent = ::send(fd.get(), pending.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) pending.erase(0, static_cast<size_t>(sent));
    }
};

lk_ipc_message scriptedMessage(FuzzInput& in, const Client& c) {
    static const uint32_t kCodes[] = {
        kLKUpdateNow, kLKCancelUpdate, kLKPreferencesChanged, 3, kLKGetStatus, kLKSubscribe, 6,
        kLKGetStatus, kLKGetStatus};
    lk_ipc_message m{};
    uint8_t pick = in.byte();
    m.code = pick < 0xf0 ? kCodes[pick % std::size(kCodes)] : in.number<uint32_t>();
    switch (in.byte() % 5) {
        case 0:
            m.record.state = kLKStatusNone;
            break;
        case 1:
            // Exactly what the client last saw: the request waits for a change.
            if (c.haveLast) m.record = c.last.record;
            break;
        case 2: {
            // Any bytes at all, in the fields the script reaches.
            std::string_view raw = in.piece(sizeof m.record);
            memcpy(&m.record, raw.data(), raw.size());
            break;
        }
        case 3:
            if (c.haveLast) m.record = c.last.record;
            m.record.state = static_cast<int32_t>(in.byte()) - 8;
            break;
        default:
            break;
    }
    return m;
}

// Turns the loop until nothing is ready.
void settle(foundation::RunLoop& loop) {
    for (int i = 0; i < 200 && loop.runOnce(std::chrono::milliseconds(0)); ++i) {
    }
}

// A fresh client's status request on `path`: answered within kAnswerLimit (true),
// or the connection closed unread (false, when `mayRefuse`).
bool mustAnswer(foundation::RunLoop& loop, const std::string& path, const char* which,
                bool mayRefuse = false) {
    Client probe;
    probe.fd = connectTo(path);
    if (!probe.fd) {
        std::fprintf(stderr, "%s socket refused a connection\n", which);
        abort();
    }
    lk_ipc_message m{};
    m.code = kLKGetStatus;
    m.record.state = kLKStatusNone;
    probe.pending.assign(reinterpret_cast<const char*>(&m), sizeof m);
    probe.send(sizeof m);
    bool answered =
        loop.runUntil([&] { return probe.read() || probe.closedByServer; }, kAnswerLimit);
    if (answered && !probe.haveLast && mayRefuse) return false;
    if (!answered || !probe.haveLast || probe.last.code != kLKAccepted) {
        std::fprintf(stderr, "%s socket gave no answer to a status request\n", which);
        abort();
    }
    return true;
}

// The connections of `clients` the server still holds.
size_t held(std::vector<std::unique_ptr<Client>>& clients) {
    size_t n = 0;
    for (auto& c : clients) {
        if (c->fd) c->read();
        n += c->fd && !c->closedByServer;
    }
    return n;
}

// With nothing else open, one user gets exactly its share of connections.
void checkUserShare(foundation::RunLoop& loop, const std::string& world) {
    const size_t share = StatusLimits{}.userConnections;
    std::vector<std::unique_ptr<Client>> extra;
    for (size_t i = 0; i <= share; ++i) {
        auto c = std::make_unique<Client>();
        c->fd = connectTo(world);
        if (!c->fd) abort();
        extra.push_back(std::move(c));
        settle(loop);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        extra[i]->read();
        if (extra[i]->closedByServer != (i == share)) {
            std::fprintf(stderr, "connection %zu of one user %s\n", i + 1,
                         i == share ? "admitted past its share" : "refused within its share");
            abort();
        }
    }
    extra.clear();
    settle(loop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    setUpRoot();
    FuzzInput in(data, size);
    // One loop for every input; each input leaves it with nothing pending (see the end).
    static foundation::RunLoop loop;
    UpdateClock clock;
    NoEngine engine;
    StatusServer server(loop, clock);
    Worker worker(engine, server, [] { return true; });
    Scheduler scheduler(loop, clock,
                        {[&server] { return server.lk_ipc_start(false); }, [](uint32_t) {},
                         [&server] { return server.lk_ipc_time(); }});
    server.attach(scheduler, worker);
    server.lk_ipc_init();
    const std::string world = paths::get(paths::Location::UpdateSocket);
    const std::string secure = paths::get(paths::Location::UpdateSecureSocket);

    std::vector<std::unique_ptr<Client>> clients;
    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        uint8_t op = in.byte();
        Client* c = clients.empty() ? nullptr : clients[in.below(clients.size())].get();
        switch (op % 8) {
            case 0:
            case 1:
                if (clients.size() < kMaxScriptClients) {
                    auto n = std::make_unique<Client>();
                    n->secure = op & 0x10;
                    n->fd = connectTo(n->secure ? secure : world);
                    if (n->fd) clients.push_back(std::move(n));
                }
                break;
            case 2:  // a whole message
            case 3:
                if (c && c->fd) {
                    lk_ipc_message m = scriptedMessage(in, *c);
                    c->pending.append(reinterpret_cast<const char*>(&m), sizeof m);
                    c->send(c->pending.size());
                }
                break;
            case 4:  // the next piece of what is written
                if (c && c->fd) {
                    if (c->pending.empty()) {
                        lk_ipc_message m = scriptedMessage(in, *c);
                        c->pending.append(reinterpret_cast<const char*>(&m), sizeof m);
                    }
                    c->send(1 + in.below(sizeof(lk_ipc_message)));
                }
                break;
            case 5:  // cut: no more writing, or gone altogether
                if (c && c->fd) {
                    if (in.flag())
                        ::shutdown(c->fd.get(), SHUT_WR);
                    else
                        c->fd.reset();
                }
                break;
            case 6:
                if (c && c->fd) c->read();
                break;
            default:
                break;
        }
        settle(loop);
    }

    for (auto& c : clients)
        if (c->secure) c->fd.reset();
    settle(loop);
    if (::geteuid() == 0) {
        // Root's socket has its own room: it answers while the world's clients stay.
        mustAnswer(loop, secure, "root's");
    } else {
        // The world's clients are this user's: root's socket answers while they hold
        // less than the user's share, and only then.
        size_t holding = held(clients);
        bool answered = mustAnswer(loop, secure, "root's", true);
        if (answered != (holding < StatusLimits{}.userConnections)) {
            std::fprintf(stderr, "root's socket %s while the user held %zu connections\n",
                         answered ? "answered" : "refused", holding);
            abort();
        }
    }
    for (auto& c : clients) {
        if (c->fd) c->read();
        c->fd.reset();
    }
    settle(loop);
    if (::geteuid() != 0) checkUserShare(loop, world);
    mustAnswer(loop, world, "the world");
    // What the server deferred (the connections it closed) runs before it goes.
    settle(loop);
    return 0;
}
