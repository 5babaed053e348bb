// Local users without privileges against the real update daemon's status sockets:
// each flood runs as processes of other uids while root asks for the status and runs
// ZelmorUpdate. Root's worst status-answer time under each flood is printed beside
// quiet runs just before and just after it.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "EndToEndFixture.h"
#include "autoupdate/daemon/StatusLimits.h"
#include "support/WaitUntil.h"

using namespace autoupdate;
using namespace update_test;
using zelmor_test::kHangLimit;
using zelmor_test::kNobody;
using zelmor_test::UserProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Users other than nobody, for floods from several uids: kOtherUser, kOtherUser + 1, ...
constexpr uid_t kOtherUser = 65500;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The descriptor limit the daemon's unit gives it; without one, the service manager's
// default soft limit.
rlim_t unitDescriptorLimit() {
    std::ifstream unit(ZELMOR_SOURCE_DIR "/resources/systemd/zelmor-autoupdate.service");
    for (std::string line; std::getline(unit, line);)
        if (line.rfind("LimitNOFILE=", 0) == 0) return std::stoul(line.substr(12));
    return 1024;
}

size_t openDescriptors(pid_t pid) {
    auto dir = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<size_t>(std::distance(fs::begin(dir), fs::end(dir)));
}

// The processor time `pid` has used, user and system, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Root asks for the status (a first request, answered at once) `count` times in a row.
struct RootAnswers {
    double worstMs = 0;
    int answered = 0;
    bool failed = false;
};
RootAnswers rootAnswers(const std::string& socket, int count = 40) {
    RootAnswers r;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (!ask(socket, kLKGetStatus, statusWith(kLKStatusNone), kHangLimit)) {
            r.failed = true;
            break;
        }
        r.worstMs = std::max(r.worstMs, msSince(t0));
        ++r.answered;
    }
    return r;
}

// Root's answers on both sockets in one phase of a test.
struct Phase {
    RootAnswers secure, world;
};
Phase measure(const EndToEndWorld& w) {
    return {rootAnswers(w.secure), rootAnswers(w.world)};
}

// Root was answered every time while the flood ran; prints the figures. The times
// are for the record: on a loaded machine they say little on their own.
void expectServed(const std::string& flood, const Phase& before, const Phase& during,
                  const Phase& after) {
    auto line = [&](const char* socket, RootAnswers Phase::*which) {
        std::cout << "root's worst status answer on the " << socket << " socket: quiet "
                  << (before.*which).worstMs << " ms; while " << flood << ": "
                  << (during.*which).worstMs << " ms (" << (during.*which).answered << " answered"
                  << ((during.*which).failed ? ", then one not" : "") << "); quiet again "
                  << (after.*which).worstMs << " ms\n";
        EXPECT_FALSE((during.*which).failed) << socket;
    };
    line("owner-only", &Phase::secure);
    line("world", &Phase::world);
}

foundation::UniqueFd connectNow(const std::string& path) {
    foundation::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

bool request(int fd, uint32_t code, const lk_status_record& record) {
    lk_ipc_message m{};
    m.code = code;
    m.record = record;
    return sendBytes(fd, &m, sizeof m);
}

// What a hostile user keeps on a socket: `count` connections each sending `code` with
// `record`; when `askAgain`, an answered connection asks again with the record it got
// (it waits once more), else it stays open and silent.
struct Hold {
    uint32_t code;
    lk_status_record record;
    size_t count;
    bool askAgain;
};

// Keeps the holds' connections open on `socket`, replacing each one the daemon closes
// (a few per turn), until the test stops it. Ready once the daemon has read every
// request of the first round or closed its connection, or when `firstRound` passed (a
// daemon that accepts no more reads nothing). Connections never block: a full backlog
// leaves the flood free to stop.
int keep(UserProcess::Control& control, const std::string& socket, const std::vector<Hold>& holds,
         std::chrono::milliseconds firstRound = std::chrono::seconds(5)) {
    constexpr size_t kNewPerTurn = 32;
    constexpr int kTurnMs = 20;
    struct Open {
        foundation::UniqueFd fd;
        size_t hold;
        lk_ipc_message in{};
        size_t got = 0;
    };
    std::vector<Open> open;
    std::vector<size_t> held(holds.size());
    auto topUp = [&](size_t most) {
        for (size_t h = 0; h < holds.size(); ++h)
            for (size_t n = 0; n < most && held[h] < holds[h].count; ++n) {
                auto fd = connectNow(socket);
                if (!fd || !request(fd.get(), holds[h].code, holds[h].record)) break;
                open.push_back({std::move(fd), h});
                ++held[h];
            }
    };
    auto turn = [&] {
        std::vector<pollfd> polled;
        for (const auto& o : open) polled.push_back({o.fd.get(), POLLIN, 0});
        if (poll(polled.data(), polled.size(), kTurnMs) <= 0) return;
        for (size_t i = 0; i < open.size(); ++i) {
            if (!polled[i].revents) continue;
            Open& o = open[i];
            ssize_t n = recv(o.fd.get(), reinterpret_cast<char*>(&o.in) + o.got,
                             sizeof o.in - o.got, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                o.fd.reset();
                continue;
            }
            o.got += static_cast<size_t>(n);
            if (o.got < sizeof o.in) continue;
            o.got = 0;
            const Hold& h = holds[o.hold];
            if (h.askAgain && !request(o.fd.get(), h.code, o.in.record)) o.fd.reset();
        }
        for (const auto& o : open)
            if (!o.fd) --held[o.hold];
        std::erase_if(open, [](const Open& o) { return !o.fd; });
    };
    auto allTaken = [&] {
        return std::all_of(open.begin(), open.end(), [](const Open& o) {
            int queued = 0;
            return ioctl(o.fd.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
        });
    };
    topUp(SIZE_MAX);
    auto until = Clock::now() + firstRound;
    while (!allTaken() && Clock::now() < until) turn();
    control.ready();
    while (!control.stopAsked()) {
        turn();
        topUp(kNewPerTurn);
    }
    return 0;
}

// update-now, then cancel, on `socket` over and over until the test stops it.
int startAndCancel(UserProcess::Control& control, const std::string& socket) {
    while (!control.stopAsked()) {
        auto started = ask(socket, kLKUpdateNow, {}, kHangLimit);
        auto cancelled = ask(socket, kLKCancelUpdate, {}, kHangLimit);
        if (!started || !cancelled) return 1;
        control.ready();
    }
    return 0;
}

// The real daemon with a published update, under the descriptor limit of its unit.
class LocalUserWorld : public EndToEndWorld {
  public:
    std::unique_ptr<DaemonProcess> daemon;

    LocalUserWorld() {
        publish("1");
        usePreferences(httpPrimary(server.base()));
    }
    // True once the daemon answers.
    bool start() {
        std::vector<std::string> limit{"prlimit",
                                       "--nofile=" + std::to_string(unitDescriptorLimit())};
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{}, world, true, limit,
                                                 kUpdateDaemon);
        return daemon->running();
    }
    size_t catalogueRequests() const {
        auto asked = server.requests();
        return static_cast<size_t>(std::count(asked.begin(), asked.end(), "/CID/catalog.dat"));
    }
};

bool canBecomeOthers() {
    return geteuid() == 0;
}

}  // namespace

// Connections that got their answer used to be kept without a bound: at the descriptor
// limit the daemon answered no one and spun on failing accepts. Now each uid holds a
// share, all others together a bounded number, and root has descriptors of its own.
TEST(LocalUser, HoardedConnectionsLeaveRootServed) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    ASSERT_TRUE(w.start());
    Phase before = measure(w);

    // Nobody alone asks for more connections than the daemon has descriptors; nine more
    // users add theirs.
    const size_t nobodys = unitDescriptorLimit() + 100;
    std::vector<std::unique_ptr<UserProcess>> floods;
    auto hoard = [&](uid_t uid, size_t count) {
        floods.push_back(std::make_unique<UserProcess>(
            uid,
            [&, count](UserProcess::Control& c) {
                return keep(c, w.world, {{kLKGetStatus, statusWith(kLKStatusNone), count, false}});
            },
            count + 64));
    };
    hoard(kNobody, nobodys);
    for (uid_t u = 0; u < 9; ++u) hoard(kOtherUser + u, 40);
    for (auto& f : floods) ASSERT_TRUE(f->waitReady());

    Phase during = measure(w);
    // Root's client updates as if nobody were there.
    auto client = w.runClient();
    EXPECT_EQ(client->finish(kHangLimit), 0);
    EXPECT_EQ(client->out(), kBanner);
    EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated")) << client->err();
    EXPECT_LT(openDescriptors(w.daemon->pid()), unitDescriptorLimit());
    for (auto& f : floods) EXPECT_EQ(f->stop(), 0);
    Phase after = measure(w);
    expectServed("ten users hoard connections", before, during, after);
    EXPECT_EQ(w.installedVersion(), "1");
}

// Out of descriptors, a failing accept used to be retried at once, for ever: the main
// loop took a core. Now the socket pauses until the next sweep, a second at most.
TEST(LocalUser, OutOfDescriptorsTheDaemonWaitsInsteadOfSpinning) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    ASSERT_TRUE(w.start());
    pid_t pid = w.daemon->pid();
    // A connection the daemon closes before descriptors run out: in the sanitized build
    // a type check the daemon makes for the first time needs a pipe, and out of
    // descriptors it would take a sound object for a broken one. Its closing also
    // tells that the daemon has taken every connection made before.
    auto first = connectTo(w.world);
    ASSERT_TRUE(sendMessage(first.get(), 3));  // no such request
    ASSERT_TRUE(closedByPeer(first.get()));
    // Room for two of nobody's connections, whatever the daemon holds now.
    rlimit was{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &was), 0);
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    rlim_t free = 0, top = 0;
    std::vector<int> numbers;
    for (const auto& e : fs::directory_iterator(fdDir))
        numbers.push_back(std::stoi(e.path().filename().string()));
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; free < 2; ++top)
        if (i < numbers.size() && numbers[i] == static_cast<int>(top))
            ++i;
        else
            ++free;
    size_t held = numbers.size();
    rlimit tight{top, was.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    UserProcess flood(kNobody, [&](UserProcess::Control& c) {
        return keep(c, w.world, {{kLKGetStatus, statusWith(kLKStatusNone), 12, false}},
                    std::chrono::milliseconds(0));
    });
    ASSERT_TRUE(flood.waitReady());
    ASSERT_TRUE(zelmor_test::waitUntil([&] { return openDescriptors(pid) >= held + 2; }, kHangLimit,
                                       "the daemon to use up its descriptors"));
    ASSERT_EQ(openDescriptors(pid), held + 2);

    // Ten connections wait in the backlog with no descriptor to take them.
    double cpu0 = cpuSeconds(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu = cpuSeconds(pid) - cpu0, wall = msSince(t0) / 1000;
    std::cout << "daemon's processor time out of descriptors: " << cpu << " s in " << wall
              << " s\n";
    // A loop that retries at once keeps a core busy the whole time.
    EXPECT_LT(cpu, 0.2 * wall);

    // Descriptors again: both sockets take connections, the world socket within the
    // second its pause lasts.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &was, nullptr), 0);
    for (const std::string& socket : {w.secure, w.world}) {
        auto t1 = Clock::now();
        EXPECT_TRUE(ask(socket, kLKGetStatus, statusWith(kLKStatusNone), kHangLimit)) << socket;
        std::cout << "root answered on " << socket << " " << msSince(t1)
                  << " ms after descriptors were free again\n";
    }
    EXPECT_EQ(flood.stop(), 0);
}

// The waiting and subscriber slots used to be one table for everyone: nobody's 40
// waiting requests and 40 subscribers cost root's client its watch ("Error: wrong
// reply size!") and every other user theirs.
TEST(LocalUser, ParkedRequestsLeaveRootAndOtherUsersTheirSlots) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    ASSERT_TRUE(w.start());
    Phase before = measure(w);
    lk_status_record current = w.currentStatus();

    UserProcess flood(kNobody, [&](UserProcess::Control& c) {
        return keep(c, w.world, {{kLKGetStatus, current, 40, true}, {kLKSubscribe, {}, 40, false}});
    });
    ASSERT_TRUE(flood.waitReady());
    // Another user waits for the status to change, while nobody holds its share.
    UserProcess other(kOtherUser, [&](UserProcess::Control& c) {
        auto fd = connectTo(w.world);
        if (!fd || !sendMessage(fd.get(), kLKGetStatus, current)) return 1;
        c.ready();
        auto m = receiveMessage(fd.get(), kHangLimit);
        return m && m->record.state != current.state ? 0 : 2;
    });
    ASSERT_TRUE(other.waitReady());

    Phase during = measure(w);
    auto client = w.runClient();
    EXPECT_EQ(client->finish(kHangLimit), 0);
    EXPECT_EQ(client->out(), kBanner);
    EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated")) << client->err();
    EXPECT_EQ(other.stop(), 0);
    EXPECT_EQ(flood.stop(), 0);
    Phase after = measure(w);
    expectServed("nobody parks waiting requests and subscribers", before, during, after);
}

// An update nobody started became root's once root's client followed it, yet nobody
// could still cancel it ("Update was cancelled!"). Now a cancel from the world socket
// is refused once root asked for the update or follows it through its own socket.
TEST(LocalUser, CannotCancelTheUpdateRootFollows) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    // The first catalogue waits until root's client follows the update.
    w.server.setRoutes("\"/CID/catalog.dat\": [{\"pauses\": [" + w.pauseAt(0, "catalogue") +
                       "]}, {}]");
    ASSERT_TRUE(w.start());

    ASSERT_EQ(askAs(kNobody, w.world, kLKUpdateNow), static_cast<int>(kLKAccepted));
    ASSERT_TRUE(w.server.waitForRequest("/CID/catalog.dat"));
    auto client = w.runClient();
    ASSERT_TRUE(client->waitForError("Checking primary server...\n\n")) << client->err();
    ASSERT_TRUE(client->waitIdle());
    EXPECT_EQ(askAs(kNobody, w.world, kLKCancelUpdate), static_cast<int>(kLKRefused));
    w.release("catalogue");
    EXPECT_EQ(client->finish(kHangLimit), 0);
    EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated")) << client->err();
    EXPECT_EQ(w.installedVersion(), "1");
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpdated));
}

// Update-now and cancel in a loop on the world socket used to make the daemon fetch the
// catalogue and log a run each time, and to cancel root's runs. Now a user starts at
// most one update a minute from the world socket.
TEST(LocalUser, StartsFromTheWorldSocketAreRateLimited) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    ASSERT_TRUE(w.start());
    Phase before = measure(w);

    auto started = Clock::now();
    UserProcess flood(kNobody, [&](UserProcess::Control& c) { return startAndCancel(c, w.world); });
    ASSERT_TRUE(flood.waitReady());
    Phase during = measure(w);
    // Root's client follows nobody's update or runs its own; either way it is root's
    // and ends as it ends, never cancelled by nobody.
    auto client = w.runClient();
    EXPECT_EQ(client->finish(kHangLimit), 0);
    EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated") ||
                client->out().ends_with("Zelmor Anti-Virus is up-to-date\n\n"))
        << client->err();
    EXPECT_EQ(w.installedVersion(), "1");
    Phase late = measure(w);
    EXPECT_EQ(flood.stop(), 0);
    Phase after = measure(w);
    expectServed("nobody starts and cancels updates", before, during, after);
    expectServed("nobody goes on after root's update", before, late, after);

    // Nobody's first start, root's own, and one more for every minute that passed.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started);
    size_t allowed = 2 + static_cast<size_t>(minutes.count());
    EXPECT_LE(w.catalogueRequests(), allowed);
    EXPECT_LE(w.logTexts().size(), 1 + allowed);  // and the daemon's start
}

namespace {

// A user of the machine with no name: `uid` in a group of its own number.
passwd userWithUid(uid_t uid) {
    passwd pw{};
    pw.pw_uid = uid;
    pw.pw_gid = static_cast<gid_t>(uid);
    return pw;
}

}  // namespace

// A few users used to be able to take everything the world socket shares: 8 users
// with 16 answered connections each held all 128 of the other users' connections,
// and 2 users with 16 waiting requests each the whole waiting table; one more user's
// ZelmorUpdate then failed ("Error: wrong reply size!"). Now a user with fewer
// connections or entries takes the place of the oldest of the user holding the most.
TEST(LocalUser, CrowdingUsersLeaveOneMoreUserItsShare) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    struct Case {
        const char* flood;
        uid_t users;
        bool waiting;  // waiting requests, else answered connections kept open
    } cases[] = {
        {"8 users hold 16 answered connections each", 8, false},
        {"2 users park 16 waiting requests each", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flood);
        LocalUserWorld w;
        ASSERT_TRUE(w.start());
        lk_status_record current = w.currentStatus();
        std::vector<std::unique_ptr<UserProcess>> floods;
        for (uid_t u = 0; u < c.users; ++u)
            floods.push_back(
                std::make_unique<UserProcess>(kOtherUser + u, [&](UserProcess::Control& control) {
                    Hold hold = c.waiting
                                    ? Hold{kLKGetStatus, current, 16, true}
                                    : Hold{kLKGetStatus, statusWith(kLKStatusNone), 16, false};
                    return keep(control, w.world, {hold});
                }));
        for (auto& f : floods) ASSERT_TRUE(f->waitReady());

        auto client = w.runClient(userWithUid(kOtherUser + 20));
        EXPECT_EQ(client->finish(kHangLimit), 0);
        EXPECT_EQ(client->out(), kBanner);
        EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated")) << client->err();
        EXPECT_EQ(w.installedVersion(), "1");
        for (auto& f : floods) EXPECT_EQ(f->stop(), 0);
    }
}

// Any user could cancel an update another user had asked for on the world socket.
// Now only that user (or root) can.
TEST(LocalUser, OnlyTheUserWhoAskedCancelsTheUpdate) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    // The catalogue waits until the cancels are in.
    w.server.setRoutes("\"/CID/catalog.dat\": [{\"pauses\": [" + w.pauseAt(0, "catalogue") +
                       "]}, {}]");
    ASSERT_TRUE(w.start());
    const uid_t asker = kOtherUser, other = kOtherUser + 1;

    ASSERT_EQ(askAs(asker, w.world, kLKUpdateNow), static_cast<int>(kLKAccepted));
    ASSERT_TRUE(w.server.waitForRequest("/CID/catalog.dat"));
    EXPECT_EQ(askAs(other, w.world, kLKCancelUpdate), static_cast<int>(kLKRefused));
    EXPECT_EQ(askAs(asker, w.world, kLKCancelUpdate), static_cast<int>(kLKAccepted));
    w.release("catalogue");
    EXPECT_TRUE(w.waitPersisted(kLKStatusCancelled));
    EXPECT_EQ(w.installedVersion(), "");
}

// 30 users asking for an update once each made the daemon fetch the catalogue 30
// times in 26 s: the once-a-minute bound was per user only. Now the updates users
// other than root start from the world socket are bounded in total too.
TEST(LocalUser, StartsFromTheWorldSocketAreBoundedInTotal) {
    if (!canBecomeOthers()) GTEST_SKIP() << "needs root to run floods as other users";
    LocalUserWorld w;
    ASSERT_TRUE(w.start());
    constexpr size_t kUsers = 30;
    const size_t kBound = StatusLimits{}.worldStarts;
    auto started = Clock::now();
    size_t accepted = 0;
    for (uid_t u = 0; u < kUsers; ++u) {
        int reply = askAs(kOtherUser + u, w.world, kLKUpdateNow);
        ASSERT_TRUE(reply == static_cast<int>(kLKAccepted) || reply == static_cast<int>(kLKRefused))
            << reply;
        if (reply != static_cast<int>(kLKAccepted)) continue;
        ++accepted;
        // The next user asks once this run is over: every start is a run of its own.
        ASSERT_TRUE(
            zelmor_test::waitUntil([&] { return !w.lockHeld(); }, kHangLimit, "the run to end"));
    }
    // As many as the bound allows, and as many more for every minute that passed on a
    // slow machine.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started);
    EXPECT_GE(accepted, kBound);
    EXPECT_LE(accepted, kBound * (1 + static_cast<size_t>(minutes.count())));
    EXPECT_EQ(w.catalogueRequests(), accepted);
    // Root is not held off.
    auto client = w.runClient();
    EXPECT_EQ(client->finish(kHangLimit), 0);
    EXPECT_EQ(client->out(), kBanner + "Zelmor Anti-Virus is up-to-date\n\n");
    EXPECT_EQ(w.catalogueRequests(), accepted + 1);
}
