// The daemon object over a fake interception link, with the settings-server stand-in
// on a private bus: the attach loop's retries and log cadence, interception following
// the settings, the trusted list, the accept path's refusals, and the pid lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/HostilePeer.h"
#include "support/PrivateBus.h"
#include "support/SettingsServerProcess.h"
#include "webd/daemon/PidFile.h"
#include "webd/daemon/QOVSurfgardDaemon.h"

namespace webd {
namespace {

using namespace std::chrono_literals;
using foundation::RunLoop;
using foundation::UniqueFd;

// Records what the daemon asks of the link and answers as a test sets it.
struct FakeLink : InterceptionLink {
    // Attaching succeeds by default, so a test that leaves this alone gets a daemon that is
    // attached on its first pass.
    Attach attachAnswer = Attach::Configured;
    bool loadAnswer = false;
    int attaches = 0;
    // The redirect ports and, below, the trusted lists are kept in the order of the calls, so that
    // back() is what the link was told last and size() shows whether a call was repeated.
    std::vector<uint16_t> ports;
    std::vector<std::vector<NKETrustedAddress>> trusted;
    // While this is empty, originalDestination() answers nullopt, as a link does that knows no
    // destination for the connection.
    std::function<std::optional<OriginalDestination>(int)> destination;
    std::function<void(uint16_t)> onPort;
    bool detached = false;

    Attach attach() override {
        ++attaches;
        return attachAnswer;
    }
    bool load() override { return loadAnswer; }
    bool setRedirectPort(uint16_t port) override {
        // The hook runs inside the daemon's own call and before the port is recorded, so a test
        // can look at the listener at the very moment the link is told.
        if (onPort) onPort(port);
        ports.push_back(port);
        return true;
    }
    bool setTrustedAddresses(const std::vector<NKETrustedAddress>& list) override {
        trusted.push_back(list);
        return true;
    }
    std::optional<OriginalDestination> originalDestination(int fd) override {
        return destination ? destination(fd) : std::nullopt;
    }
    void detach() override { detached = true; }
};

// Refuses both kinds of request by returning no token and leaves the delegate uncalled. What a
// test can steer is the saturation, through fill().
struct NoBroker : FilterRequestBroker {
    std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary&,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
    std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary&,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
    bool saturated() const override { return full; }
    void setSaturationObserver(std::function<void(bool)> o) override { observer = std::move(o); }
    // Turns saturated() to `now` and tells the observer, as the broker does.
    void fill(bool now) {
        // The flag changes before the observer runs, so an observer that asks saturated() already
        // gets the new answer.
        full = now;
        if (observer) observer(now);
    }
    bool full = false;
    std::function<void(bool)> observer;
};

struct NoEvents : BlockEventSink {
    void blockEventDidOccur(const JEBBlockEvent&) override {}
};

// Builds the destination in place inside the larger address storage. The length is set to that of
// an IPv4 address, since a receiver may judge the address by it; the refusal test shortens it on
// purpose.
OriginalDestination ipv4(const char* address, uint16_t port) {
    OriginalDestination d;
    auto& in = reinterpret_cast<sockaddr_in&>(d.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    d.length = sizeof in;
    return d;
}

// The kernel completes this connect from the listener's backlog, before anyone accepts. It
// therefore works on the thread that also runs the daemon's loop, and an empty result means that
// nothing listens on the port.
UniqueFd connectTo(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it made over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zelmor-webd-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("ZELMOR_ROOT", dir_.c_str(), 1);
        std::filesystem::create_directories(dir_ + "/run");
        // logTexts() reads this file back. Both variables are set before a test can make its
        // daemon.
        setenv("ZELMOR_LOG_CAPTURE", (dir_ + "/log").c_str(), 1);
        bus_ = std::make_unique<zelmor_test::PrivateBus>();
    }
    void TearDown() override {
        // The daemon goes first, while the bus and the objects it was given still exist.
        daemon_.reset();
        server_.reset();
        bus_.reset();
        // The condition is never true, so the loop runs for the full 20 ms. Work still queued
        // there gets its turn now and not in the next test, which uses the same loop.
        RunLoop::current().runUntil([] { return false; }, 20ms);
        unsetenv("ZELMOR_LOG_CAPTURE");
        unsetenv("ZELMOR_ROOT");
        std::error_code ec;
        if (!getenv("KEEP_WEBD_TEST_DIR")) std::filesystem::remove_all(dir_, ec);
    }

    void startServer() {
        // The settings file lies in the test's directory and outlives the server process, so a
        // server started again works from the same path; a test that wants a fresh start removes
        // the file first.
        server_ = std::make_unique<zelmor_test::SettingsServerProcess>(
            dir_ + "/settings.plist", std::vector<std::string>{kCommonSettingsDomain.serviceName});
        writer_ =
            std::make_unique<KORGlobalSettingsClient>(kCommonSettingsDomain.serviceName, nullptr);
    }
    // The daemon works on the fixture's own link and broker, not on copies, so a test can change
    // their answers while it runs.
    QOVSurfgardDaemon& makeDaemon(SurfgardOptions options = {}) {
        daemon_ = std::make_unique<QOVSurfgardDaemon>(
            RunLoop::current(), SurfgardCollaborators{link_, broker_, events_, resources_, {}},
            options);
        return *daemon_;
    }
    // Configures and waits for the first reading of the settings.
    QOVSurfgardDaemon& running() {
        auto& d = makeDaemon();
        d.configure();
        // A reading that fails counts too, so this also returns when no settings server was
        // started.
        EXPECT_TRUE(spin([&] { return d.settingsReadings() >= 1; }));
        return d;
    }
    // Changes a setting and waits until the daemon shows it. A notice of an earlier
    // change may still start a reading of its own, so the wait is on the state.
    void change(const std::string& key, const foundation::Value& value,
                const std::function<bool()>& shows) {
        // The condition should be false before the write. If it already holds, the wait can end
        // before the daemon has seen the change.
        writer_->setObject(value, key, "test");
        EXPECT_TRUE(spin(shows)) << key;
    }
    static bool spin(const std::function<bool()>& done) {
        // The five seconds are a limit and not a delay: the loop stops as soon as the condition
        // holds, and false means that the time ran out.
        return RunLoop::current().runUntil(done, 5000ms);
    }
    // Returns the matching messages in file order, so back() is the newest. A missing log file
    // gives an empty list.
    std::vector<std::string> logTexts(const std::string& part) const {
        std::ifstream in(dir_ + "/log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            size_t tab = line.rfind('\t');
            // The message is what follows the last tab. In a line without a tab, rfind gives npos,
            // and npos + 1 wraps to 0, so the whole line is taken.
            std::string text = line.substr(tab + 1);
            if (text.find(part) != std::string::npos) out.push_back(text);
        }
        return out;
    }

    std::string dir_;
    std::unique_ptr<zelmor_test::PrivateBus> bus_;
    std::unique_ptr<zelmor_test::SettingsServerProcess> server_;
    std::unique_ptr<KORGlobalSettingsClient> writer_;
    FakeLink link_;
    NoBroker broker_;
    NoEvents events_;
    foundation::Resources resources_{ZELMOR_SOURCE_DIR "/resources"};
    // Declared last and so destroyed first, before the link, broker, sink and resources it works
    // with.
    std::unique_ptr<QOVSurfgardDaemon> daemon_;
};

TEST_F(DaemonTest, AttachRetriesOnTimersAndLogsLoadFailuresAtTheirCadence) {
    link_.attachAnswer = InterceptionLink::Attach::ServiceMissing;
    SurfgardOptions options;
    options.loadRetryInterval = 1ms;
    options.loadFailuresPerLog = 3;
    auto& d = makeDaemon(options);
    d.configure();
    ASSERT_TRUE(spin([&] { return link_.attaches >= 7; }));
    d.shutdown();
    // Read after the shutdown because more than seven passes may have run. Adding 2 before
    // dividing by 3 rounds up: 7 passes give 3 logged failures, 8 still give 3, and 10 give 4.
    int passes = link_.attaches;
    // Load failures 0, 3 and 6 are logged; "not found" from the second pass on.
    EXPECT_EQ(logTexts("ERROR! Unable to load ZelmorSurfgard.").size(), size_t(passes + 2) / 3);
    EXPECT_EQ(logTexts("Unable to find matching service from Surfgard NKE").size(),
              size_t(passes - 1));
    // Stopped while waiting: no pass runs any more, and nothing was attached.
    RunLoop::current().runUntil([] { return false; }, 20ms);
    // With a retry interval of 1 ms, a timer left behind would have had time to fire many times in
    // those 20 ms.
    EXPECT_EQ(link_.attaches, passes);
    EXPECT_FALSE(d.attached());
    EXPECT_FALSE(link_.detached);
}

TEST_F(DaemonTest, ALoadThatSucceedsWithoutAServiceWaitsBeforeTheNextPass) {
    link_.attachAnswer = InterceptionLink::Attach::OpenFailed;
    // The load succeeds but attaching still fails, so it is reattachDelay that spaces the passes
    // here and not the load retry interval.
    link_.loadAnswer = true;
    SurfgardOptions options;
    options.reattachDelay = 50ms;
    auto& d = makeDaemon(options);
    auto started = RunLoop::now(RunLoop::Clock::Monotonic);
    d.configure();
    ASSERT_TRUE(spin([&] { return link_.attaches >= 3; }));
    // Three passes have two waits of 50 ms between them, which makes 100 ms, or 100'000 in the
    // clock's microseconds. The time is taken before configure(), so the first pass lies inside
    // it.
    EXPECT_GE(RunLoop::now(RunLoop::Clock::Monotonic) - started, 100'000u);
    // The loop does not run between the wait above and this line, so no further pass can slip in
    // and the two counts belong together.
    EXPECT_EQ(logTexts("Unable to open connection to Surfgard NKE").size(), size_t(link_.attaches));
    EXPECT_TRUE(logTexts("Unable to load").empty());
    // The daemon is still retrying, so the next pass gets the new answer and attaches without
    // being configured again.
    link_.attachAnswer = InterceptionLink::Attach::Configured;
    EXPECT_TRUE(spin([&] { return d.attached(); }));
}

TEST_F(DaemonTest, InterceptionFollowsTheSettings) {
    startServer();
    // Written before the daemon exists, so that its first reading already finds filtering on.
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    auto& d = running();
    ASSERT_TRUE(d.intercepting());
    uint16_t port = d.port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(link_.ports, std::vector<uint16_t>{port});
    // Filtering alone turns on the reputation lookup. Scanning has a flag of its own, which is
    // still unset.
    EXPECT_FALSE(d.shouldScanWebContentForAddress("http://a.example/"));
    EXPECT_TRUE(d.shouldCheckReputationForAddress("http://a.example/"));

    // Starting again keeps the one socket and port.
    EXPECT_TRUE(d.startIntercepting());
    EXPECT_EQ(d.port(), port);
    // The second start sent nothing to the link: the count is still the one call from the first
    // start.
    EXPECT_EQ(link_.ports.size(), 1u);

    // Both flags off: port 0 reaches the link while the listener still accepts.
    bool listeningAtPortZero = false;
    // The hook holds references to this test's locals, while the daemon lives on until TearDown.
    // It has to be cleared before the test returns, and before the shutdown sends port 0 once
    // more.
    link_.onPort = [&](uint16_t p) {
        if (p == 0) listeningAtPortZero = static_cast<bool>(connectTo(port));
    };
    change(kWebProtectionFilteringEnabled, false, [&] { return !d.intercepting(); });
    EXPECT_EQ(link_.ports.back(), 0);
    EXPECT_TRUE(listeningAtPortZero);
    // Once interception is off the listener is closed, so the same connect that worked during the
    // port 0 call is now refused.
    EXPECT_FALSE(connectTo(port));
    EXPECT_EQ(logTexts("Traffic Intercption stopped").size(), 1u);

    // Scanning alone turns it on again.
    change(kWebProtectionScanningEnabled, true, [&] { return d.intercepting(); });
    // Filtering is still off from the change before, so interception runs for scanning alone and
    // reputation is not looked up.
    EXPECT_FALSE(d.shouldCheckReputationForAddress("http://a.example/"));

    // Stopping the daemon sends port 0, then removes the rules.
    link_.onPort = {};
    d.shutdown();
    EXPECT_EQ(link_.ports.back(), 0);
    EXPECT_TRUE(link_.detached);
}

TEST_F(DaemonTest, ApprovedSitesGiveTrustedRangesAndExemptions) {
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    writer_->setBool(true, kWebProtectionScanningEnabled, "test");
    auto& d = running();
    // An empty list is sent as well, so the link does not depend on what it held before.
    EXPECT_EQ(link_.trusted.back(), std::vector<NKETrustedAddress>{});

    // Only the list changes: it is read and sent again.
    change(
        kWebProtectionApprovedSites,
        foundation::Array{std::string("10.0.0.0/8"), std::string("b.c"), std::string("192.0.2.7")},
        [&] { return d.allowedSites().size() == 3; });
    // The host name has no address and stays out of the link's list. The range keeps its prefix of
    // 8, and the bare address becomes a single host with prefix 32.
    EXPECT_EQ(link_.trusted.back(), (std::vector<NKETrustedAddress>{{inet_addr("10.0.0.0"), 8},
                                                                    {inet_addr("192.0.2.7"), 32}}));
    // An approved name covers the host itself and the hosts below it, for lookups and scans alike.
    for (const char* url : {"http://a.b.c/x", "http://b.c/"}) {
        EXPECT_FALSE(d.shouldCheckReputationForAddress(url)) << url;
        EXPECT_FALSE(d.shouldScanWebContentForAddress(url)) << url;
    }
    // This host merely ends in the same letters. A match has to begin at a dot or be the whole
    // name, so it is still looked up.
    EXPECT_TRUE(d.shouldCheckReputationForAddress("http://xb.c/"));
    EXPECT_FALSE(d.shouldCheckReputationForAddress("10.1.2.3"));
    EXPECT_TRUE(d.intercepting());

    // A change of another key starts no reading; one of the three does, at once.
    ASSERT_TRUE(spin([&] { return !d.readingUnderWay(); }));
    // The notices are handed straight to the handler and the loop does not run in between, so the
    // checks below see what the handler itself did.
    auto notice = [](const char* key) {
        return foundation::dobj::Notification{
            kKORGlobalSettingsDidChangeNotification, kCommonSettingsDomain.serviceName,
            foundation::Dictionary{{kKORGlobalSettingsKeyModified, std::string(key)}}, ""};
    };
    d.handleGlobalSettingsDidChange(notice("SomethingElse"));
    EXPECT_FALSE(d.readingUnderWay());
    d.handleGlobalSettingsDidChange(notice(kWebProtectionScanningEnabled));
    EXPECT_TRUE(d.readingUnderWay());
}

// A settings-change notice counts only from the settings server: one that another
// connection posts, naming a key the daemon follows, starts no reading.
TEST_F(DaemonTest, SettingsChangeNoticesCountFromTheSettingsServerAlone) {
    startServer();
    auto& d = running();
    ASSERT_TRUE(spin([&] { return !d.readingUnderWay(); }));
    // Taken while no reading is under way. One that finished later would add to the count and
    // spoil the comparison at the end.
    const unsigned before = d.settingsReadings();
    auto forger = zelmor_test::rawBus();
    ASSERT_TRUE(forger);
    foundation::dobj::postNotification(
        forger.get(), kKORGlobalSettingsDidChangeNotification, kCommonSettingsDomain.serviceName,
        {{kKORGlobalSettingsKeyModified, std::string(kWebProtectionFilteringEnabled)}});
    // The forged notice must be through the bus before the server posts its own, or the count
    // would say nothing about it.
    ASSERT_TRUE(zelmor_test::routedByDaemon(forger.get()));
    // The server's own notice comes behind the forged one. Had the forged one been
    // taken, its reading would be under way then, and this one would make a second.
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    ASSERT_TRUE(spin([&] { return d.settingsReadings() > before && !d.readingUnderWay(); }));
    EXPECT_EQ(d.settingsReadings(), before + 1);
    EXPECT_TRUE(d.reputationLookupEnabled());
}

TEST_F(DaemonTest, TheStartLineSaysSiteForOneApprovedSiteAndSitesOtherwise) {
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    auto& d = running();
    struct Case {
        foundation::Array sites;
        std::string line;
    } cases[] = {
        {{}, "Trusted Sites:\n(\n)"},
        {{std::string("a.example")}, "Trusted Site:\n(\n    a.example\n)"},
        {{std::string("a.example"), std::string("10.0.0.0/8")},
         "Trusted Sites:\n(\n    a.example,\n    10.0.0.0/8\n)"},
    };
    for (const auto& c : cases) {
        // In the first case the list is already empty, so the wait can end at once; the line to be
        // written is the same either way.
        change(kWebProtectionApprovedSites, c.sites,
               [&] { return d.allowedSites().size() == c.sites.size(); });
        // The line belongs to the start of interception, so the daemon has to stop and start again
        // for it to show the new list.
        d.stopIntercpting();
        ASSERT_TRUE(d.startIntercepting());
        auto lines = logTexts("Trusted Site");
        // This has to end the test on failure, because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        std::string expected = c.line;
        // The log keeps a message on one line, with a line break written as a backslash and an n.
        // The replacement holds no line break itself, so the search comes to an end.
        for (size_t p; (p = expected.find('\n')) != std::string::npos;)
            expected.replace(p, 1, "\\n");
        EXPECT_EQ(lines.back(), expected);
    }
    // One line from the first start and one from each of the three restarts. Changing the list
    // while intercepting adds none.
    EXPECT_EQ(logTexts("Intercpting Web Traffic ... ").size(), 4u);
}

TEST_F(DaemonTest, AnUnreachableServerKeepsTheSettingsUntilItReturns) {
    // First start without a server: interception stays off.
    auto& d = running();
    EXPECT_FALSE(d.intercepting());
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    // The daemon is not configured again: it picks up the server that appeared after its failed
    // first reading.
    ASSERT_TRUE(spin([&] { return d.intercepting(); }));
    uint16_t port = d.port();

    // The server goes: readings fail, the settings and the listener stay, one log line.
    server_.reset();
    unsigned readings = d.settingsReadings();
    d.updateFilterProperties();
    d.updateFilterProperties();
    // Two calls count as two readings, even though both fail.
    ASSERT_TRUE(spin([&] { return d.settingsReadings() >= readings + 2; }));
    EXPECT_TRUE(d.intercepting());
    EXPECT_EQ(d.port(), port);
    EXPECT_TRUE(d.reputationLookupEnabled());
    // Once for the first start without a server, once for this outage.
    EXPECT_EQ(logTexts("Unable to read the web-protection settings").size(), 2u);

    // It comes back (its start notification) with filtering off: the daemon follows.
    std::filesystem::remove(dir_ + "/settings.plist");
    // With the file removed the new server has no filtering flag to give, and a missing flag
    // counts as off.
    startServer();
    ASSERT_TRUE(spin([&] { return !d.intercepting(); }));
}

TEST_F(DaemonTest, RefusedConnectionsAreClosedAndLogged) {
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    auto& d = running();
    ASSERT_TRUE(d.intercepting());
    // The length fits the family, so that the family alone is the ground for refusing this one.
    OriginalDestination unixFamily;
    unixFamily.address.ss_family = AF_UNIX;
    unixFamily.length = sizeof(sockaddr_un);
    OriginalDestination truncated = ipv4("192.0.2.1", 80);
    // The family is right here, but 4 bytes are fewer than an IPv4 socket address takes.
    truncated.length = 4;
    struct Case {
        std::optional<OriginalDestination> destination;
        const char* log;
    } cases[] = {
        {std::nullopt, "Unable to retrieve the remote address from the filter"},
        {unixFamily, "invalid remote address"},
        {truncated, "invalid remote address"},
        // Straight to the listener: the daemon would connect to itself.
        {ipv4("127.0.0.1", d.port()), "Unable to retrieve the remote address from the filter"},
    };
    // The log grows over the cases, so the counts are running totals. They end at two of each.
    size_t expectedRetrieve = 0, expectedInvalid = 0;
    for (const auto& c : cases) {
        link_.destination = [&](int) { return c.destination; };
        (std::string(c.log) == "invalid remote address" ? expectedInvalid : expectedRetrieve)++;
        UniqueFd client = connectTo(d.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(spin([&] {
            return logTexts("Unable to retrieve").size() == expectedRetrieve &&
                   logTexts("invalid remote address").size() == expectedInvalid;
        })) << c.log;
        char byte;
        // The read blocks until the daemon closes its end, then gives 0, or -1 after a reset. A
        // positive count would mean that the client was served something.
        EXPECT_LE(read(client.get(), &byte, 1), 0) << c.log;
        EXPECT_EQ(d.proxyCount(), 0u);
    }
}

TEST_F(DaemonTest, AnAcceptedConnectionIsRelayedAndItsProxyKeptWhileValid) {
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    auto& d = running();
    UniqueFd origin(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(origin.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(origin.get(), 4), 0);
    // The bind asked for port 0, so the kernel chose one. It is read back into the address that
    // the destination hook below uses.
    getsockname(origin.get(), reinterpret_cast<sockaddr*>(&a), &n);
    link_.destination = [&](int) { return ipv4("127.0.0.1", ntohs(a.sin_port)); };

    UniqueFd client = connectTo(d.port());
    ASSERT_TRUE(spin([&] { return d.proxyCount() == 1; }));
    // This accept blocks the thread that also runs the daemon's loop, so the proxy is waited for
    // first.
    UniqueFd server(accept(origin.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
    ASSERT_EQ(write(server.get(), "hello", 5), 5);
    char buf[8] = {};
    ssize_t got = 0;
    ASSERT_TRUE(spin([&] {
        // The condition runs on the loop's own thread, where a blocking read would keep the loop
        // from going on. The bytes may come in pieces, so they are gathered behind those already
        // there.
        ssize_t k = recv(client.get(), buf + got, sizeof buf - got, MSG_DONTWAIT);
        if (k > 0) got += k;
        return got == 5;
    }));
    EXPECT_EQ(std::string(buf, 5), "hello");
    client.reset();
    server.reset();
    EXPECT_TRUE(spin([&] { return d.proxyCount() == 0; }));
}

TEST_F(DaemonTest, NoConnectionIsTakenWhileTheBrokerIsSaturated) {
    startServer();
    writer_->setBool(true, kWebProtectionFilteringEnabled, "test");
    auto& d = running();
    // Counts the connections taken: the daemon asks the link for the destination of one it has
    // accepted. The empty answer has it refused, so no proxy is left to disturb the count.
    int asked = 0;
    link_.destination = [&](int) {
        ++asked;
        return std::optional<OriginalDestination>();
    };
    broker_.fill(true);
    UniqueFd waiting = connectTo(d.port());
    ASSERT_TRUE(waiting);  // in the listener's backlog
    // Passes enough for the listener's readiness to be seen many times over.
    RunLoop::current().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(asked, 0) << "a connection was taken while the broker was saturated";
    broker_.fill(false);
    // The connection had stayed in the backlog and is taken once the broker reports room, without
    // the client doing anything more.
    EXPECT_TRUE(spin([&] { return asked == 1; }));
    // Saturated again between two connections: the next waits as well.
    broker_.fill(true);
    UniqueFd next = connectTo(d.port());
    RunLoop::current().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(asked, 1);
    broker_.fill(false);
    EXPECT_TRUE(spin([&] { return asked == 2; }));
}

TEST_F(DaemonTest, ASecondPidLockFailsAndLeavesTheFirstFile) {
    std::string path = dir_ + "/run/webd.pid";
    PidFileResult first, second, missing;
    foundation::UniqueFd fd = getPidFile(path, &first);
    ASSERT_TRUE(fd);
    EXPECT_EQ(first, PidFileResult::Locked);
    // A flock lock belongs to the open file and not to the process, so a second open conflicts
    // even here, where one process makes both attempts.
    EXPECT_FALSE(getPidFile(path, &second));
    EXPECT_EQ(second, PidFileResult::HeldElsewhere);
    EXPECT_EQ(logTexts("flock failed on '" + path + "': ").size(), 1u);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The failed attempt left the holder's number as it was. The file holds the bare digits with
    // no line break.
    EXPECT_EQ(content, std::to_string(getpid()));

    EXPECT_FALSE(getPidFile(dir_ + "/no/such/dir/webd.pid", &missing));
    // A file that cannot be opened gives a result of its own, so a caller can tell it from a lock
    // held by another daemon.
    EXPECT_EQ(missing, PidFileResult::OpenFailed);
    EXPECT_EQ(logTexts("Failed to open lockfile '" + dir_ + "/no/such/dir/webd.pid': ").size(), 1u);

    // The descriptor is handed over, so the lock ends together with the file.
    releasePidFile(path, std::move(fd));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace webd
