/*
 * Runs the block page handler on the test's own run loop and watches it from outside, as an
 * observer of announcements and as a client fetching events by ticket. A block event goes into the
 * handler, the window closes, a notification carries a ticket, and the ticket fetches the events.
 * Handler, observer and client share one thread, so nothing moves unless a test runs the loop.
 * Each test therefore vends the service and registers its observer before it reports blocks, then
 * spins until the result arrives.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "broker_fixture.h"
#include "foundation/loop/NotificationCenter.h"
#include "services/ipc/BootTokens.h"
#include "services/ipc/ZelmorDistantObject.h"
#include "webd/broker/JEBBlockPageNotificationHandler.h"
#include "webd/protocol/JEBEventRequestProtocol.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {

// The number goes into blockedSite alone, which is how the tests tell events apart.
webd::JEBBlockEvent eventFor(int i) {
    return {{"detectionType", "url"},
            {"blockedSite", "http://evil" + std::to_string(i) + ".example/"},
            {"referringURL", "http://start.example/"},
            {"threatName", "Trojan.Test"},
            {"ruleID", "31"},
            {"action", "blocked"},
            {"idSource", "VIRURUZU"},
            {"ID", "0123456789ABCDEF012345678"}};
}

// The tickets announced, as an observer on the bus sees them.
struct Announcements {
    // The callback keeps `this`, so the object has to stay where it was built.
    Announcements()
        : observer(dobj::NotificationCenter::current().addObserver(
              kBlockNotification, [this](const dobj::Notification& n) { seen.push_back(n); })) {}
    // Throws when announcement i has not arrived, so wait for it first.
    std::string ticket(size_t i) const {
        return seen.at(i).userInfo.at(kBlockNotificationTicketKey).stringOr("");
    }
    // Declared before the observer so that it exists by the time the callback can fill it.
    std::vector<dobj::Notification> seen;
    dobj::NotificationCenter::Observer observer;
};

class EventClient : public ZelmorDistantObject {
  public:
    EventClient()
        : ZelmorDistantObject(kEventRequestServiceName, jebEventRequestProtocol().name(), "") {}
};

// Signs its calls with the client token, as a service would.
class ImpostorEventClient : public EventClient {
  public:
    dobj::Token authenticationData() override {
        return formClientToken(profileTables(), systemBootTime());
    }
};

// Fetches a ticket's events without blocking the loop that serves them.
ZelmorDistantObject::Reply fetch(ZelmorDistantObject& client, const std::string& ticket) {
    std::optional<ZelmorDistantObject::Reply> reply;
    client.invokeAsync(kBlockEventsForTicket, {ticket},
                       [&](ZelmorDistantObject::Reply r) { reply = std::move(r); });
    RunLoop::current().runUntil([&] { return reply.has_value(); }, 5000ms);
    // After five seconds without an answer the caller gets a default Reply, so tests must look at
    // the value and not just at the absence of an exception.
    return reply.value_or(ZelmorDistantObject::Reply{});
}

}  // namespace

TEST_F(BrokerTest, TwentyFiveBlocksInOneWindowMakeOneTicketOfTwenty) {
    // No window is given here, so the default of five seconds applies, as the log text below
    // shows.
    JEBBlockPageNotificationHandler handler(RunLoop::current());
    handler.vendService();
    Announcements announced;
    for (int i = 0; i < 25; ++i) handler.blockEventDidOccur(eventFor(i));
    // The loop has not run since the first block, so the window cannot have closed between the
    // calls.
    EXPECT_EQ(handler.unsentEventCount(), 20u);
    auto ignored =
        logLines("More than 20 events occured withing 5.000000 seconds, ignoring this event (");
    ASSERT_EQ(ignored.size(), 5u);
    // Numbering starts at 0: events 0 to 19 fill the ticket and number 20 is the first one
    // ignored.
    EXPECT_NE(ignored[0].find("evil20.example"), std::string::npos);
    // The wait has to be longer than the five-second window.
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return !announced.seen.empty(); }, 7000ms));
    const dobj::Notification& n = announced.seen[0];
    EXPECT_EQ(n.object, kBlockNotificationSender);
    EXPECT_EQ(n.sender, handler.eventRequestService()->uniqueName()) << "not from the service";
    EXPECT_EQ(announced.ticket(0).size(), 36u);
    EXPECT_EQ(
        logLines("Notification for 20 events sent with ticket: " + announced.ticket(0)).size(), 1u);

    EventClient client;
    auto first = fetch(client, announced.ticket(0));
    // Fetched twice to show that reading a ticket does not use it up.
    auto second = fetch(client, announced.ticket(0));
    ASSERT_FALSE(first.exception) << first.exception->what();
    ASSERT_TRUE(first.value.isArray());
    ASSERT_EQ(first.value.asArray().size(), 20u);
    EXPECT_EQ(first.value.asArray()[0], Value(eventFor(0)));
    EXPECT_EQ(second.value, first.value);
    // An unknown ticket is answered with nil and a log line.
    EXPECT_TRUE(fetch(client, "no-such-ticket").value.isNil());
    EXPECT_EQ(logLines("There are no events for ticket no-such-ticket").size(), 1u);
}

TEST_F(BrokerTest, ABlockAfterTheWindowClosedStartsANewTicket) {
    JEBBlockPageNotificationHandler handler(RunLoop::current(), 200ms);
    handler.vendService();
    Announcements announced;
    handler.blockEventDidOccur(eventFor(1));
    handler.blockEventDidOccur(eventFor(2));
    // The third block must wait for this announcement, or it would join the first ticket.
    ASSERT_TRUE(spin([&] { return announced.seen.size() == 1; }));
    handler.blockEventDidOccur(eventFor(3));
    ASSERT_TRUE(spin([&] { return announced.seen.size() == 2; }));
    EXPECT_NE(announced.ticket(0), announced.ticket(1));
    EventClient client;
    EXPECT_EQ(fetch(client, announced.ticket(0)).value.asArray().size(), 2u);
    EXPECT_EQ(fetch(client, announced.ticket(1)).value, Value(Array{eventFor(3)}));
}

TEST_F(BrokerTest, TheTwentiethAnnouncementEvictsTheOldestTicket) {
    JEBBlockPageNotificationHandler handler(RunLoop::current(), 5ms);
    handler.vendService();
    Announcements announced;
    for (size_t i = 0; i < JEBBlockPageNotificationHandler::kMaxCachedTickets; ++i) {
        handler.blockEventDidOccur(eventFor(static_cast<int>(i)));
        // Waiting in each round gives every block a ticket of its own; blocks reported together
        // would share one.
        ASSERT_TRUE(spin([&] { return announced.seen.size() == i + 1; }));
    }
    // As many tickets as the limit were announced and 19 remain, so the cache evicts on reaching
    // its limit, not on passing it.
    EXPECT_EQ(handler.cachedTicketCount(), 19u);
    EXPECT_FALSE(handler.hasTicket(announced.ticket(0)));
    for (size_t i = 1; i < announced.seen.size(); ++i)
        EXPECT_TRUE(handler.hasTicket(announced.ticket(i)));
    EXPECT_EQ(logLines("Event Cache full. Removing ticket " + announced.ticket(0)).size(), 1u);
}

TEST_F(BrokerTest, CallersWithoutTheSystemTokenOrOutsideTheGroupAreRefused) {
    JEBBlockPageNotificationHandler handler(RunLoop::current(), 5ms);
    handler.vendService();
    // The first refusal is about the token: this client runs as the same user as the service and
    // differs from a plain EventClient just in what it signs with.
    ImpostorEventClient impostor;
    auto refused = fetch(impostor, "any");
    ASSERT_TRUE(refused.exception);
    EXPECT_EQ(refused.exception->name(), dobj::errors::kAuthenticationFailed);

    // Placed after the token check so that this part still runs without root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged caller";
    std::string socketDir =
        std::filesystem::path(bus_->address().substr(strlen("unix:path="))).parent_path();
    // The unprivileged child has to get through this folder to the socket; otherwise it would fail
    // to connect and never reach the check under test.
    ASSERT_EQ(chmod(socketDir.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: groups and group ID can be changed only while the process is still
        // root, so the user ID goes last.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        EventClient client;
        // A blocking call will do here, since the parent process serves it.
        client.invoke(kBlockEventsForTicket, {"any"});
        // The reason is compared so that some other failure, such as no connection, does not pass
        // for a refusal.
        bool denied = client.recentException() && client.recentException()->reason() ==
                                                      "the caller's credentials are not accepted";
        // _exit keeps the forked copy from running the parent's exit handlers and the rest of the
        // tests.
        _exit(denied ? 0 : 1);
    }
    std::optional<int> status;
    // The exit is awaited through the loop because a blocking wait would stop the service the
    // child is calling. A child killed by a signal gives -1, which matches no exit code.
    auto child = RunLoop::current().addChild(pid, [&](const siginfo_t& info) {
        status = info.si_code == CLD_EXITED ? info.si_status : -1;
    });
    ASSERT_TRUE(spin([&] { return status.has_value(); }));
    EXPECT_EQ(*status, 0) << "3: could not drop privileges, 1: the call was not refused";
}

TEST_F(BrokerTest, TheAgentWritesWhatWasBlocked) {
    JEBBlockPageNotificationHandler handler(RunLoop::current(), 50ms);
    handler.vendService();
    std::string out = dir_ + "/agent";
    zelmor_test::StandinProcess agent(
        zelmor_test::standinPath("notification-agent/notification-agent"), {"--out", out});
    Announcements announced;
    auto event = eventFor(1);
    // A raw tab would look like a field separator in the agent's output, so the line below expects
    // a backslash and a "t" in its place.
    event["referringURL"] = "http://start.example/\tx";  // kept on one line
    handler.blockEventDidOccur(event);
    std::string line;
    // The file is opened afresh on each try, as the agent may not have created or filled it yet.
    ASSERT_TRUE(spinWatching([&] {
        std::ifstream in(out);
        return static_cast<bool>(std::getline(in, line));
    }));
    ASSERT_EQ(announced.seen.size(), 1u);
    // The ticket comes first, then the fields in byte order of their keys, where capitals precede
    // small letters: "ID" stands before "action".
    EXPECT_EQ(line,
              announced.ticket(0) +
                  "\tID=0123456789ABCDEF012345678\taction=blocked"
                  "\tblockedSite=http://evil1.example/\tdetectionType=url\tidSource=VIRURUZU"
                  "\treferringURL=http://start.example/\\tx\truleID=31\tthreatName=Trojan.Test");
}
