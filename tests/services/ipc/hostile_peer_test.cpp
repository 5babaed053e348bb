// A local user who is neither root nor in the product group, against the system's
// services on a private bus: each case runs the hostile peer as a process of its own.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include "ipc_fixture.h"
#include "services/ipc/BootTokens.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/HostilePeer.h"
#include "support/LoopStall.h"
#include "support/SettingsServerProcess.h"
#include "support/WaitLimits.h"

using namespace foundation;
using namespace std::chrono_literals;
using zelmor_test::kNobody;
using zelmor_test::Peer;
using zelmor_test::rawBus;
using zelmor_test::SettingsServerProcess;

namespace {

const char* kCommon = kCommonSettingsDomain.serviceName;
const char* kInterface = "com.zelmor.do.KORGlobalSettingsProtocol";
// A call of `member` as the protocol lays it out, signed with `token`.
dobj::MessagePtr rawCall(sd_bus* bus, const char* member, const dobj::Token& token,
                         const Array& args) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kCommon, dobj::kRootObjectPath, kInterface,
                                       member) < 0)
        return nullptr;
    dobj::MessagePtr msg(m);
    if (dobj::appendToken(m, token) < 0 || dobj::appendArray(m, args) < 0) return nullptr;
    return msg;
}

class HostilePeerTest : public IpcTest {
  protected:
    void SetUp() override {
        IpcTest::SetUp();
        zelmor_test::letAnybodyReach(*bus_);
    }
    static bool root() { return geteuid() == 0; }
};

// Sends one-way calls with random tokens until `count` are sent or `until` passes;
// answers how many were sent, -1 on a failure.
int sendRefused(sd_bus* bus, int count, std::chrono::steady_clock::time_point until) {
    std::mt19937 random(7);
    dobj::Token token;
    int sent = 0;
    while (sent < count && std::chrono::steady_clock::now() < until) {
        for (auto& b : token) b = static_cast<uint8_t>(random());
        auto m = rawCall(bus, "setInteger_forKey_sender_", token, {2, "k", "flood"});
        if (!m) return -1;
        sd_bus_message_set_expect_reply(m.get(), 0);
        if (sd_bus_send(bus, m.get(), nullptr) < 0) return -1;
        if (++sent % 64 == 0) sd_bus_flush(bus);
    }
    return sd_bus_flush(bus) < 0 ? -1 : sent;
}

}  // namespace

// Every refused message used to cost the service a credentials look-up on the bus, and
// the first one a wait during which every message behind it was read into memory.
TEST_F(HostilePeerTest, AFloodOfRefusedCallsLeavesRootsCallsFast) {
    if (!root()) GTEST_SKIP() << "needs root to flood as nobody";
    SettingsServerProcess server(store(), {kCommon});
    KORGlobalSettingsClient client(kCommon, nullptr);
    client.setInteger(1, "k", "test");
    ASSERT_EQ(client.integerForKey("k"), 1);
    auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };

    // A backlog for certain: with the service stopped, nobody's calls are queued for it
    // and root's call behind them, before it goes on. The time nobody takes to send
    // them, until the bus daemon has routed them all, is this run's baseline: what the
    // bus spends on each message, on this machine, under its present load.
    const int kBacklog = 10000;
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    auto queueStart = std::chrono::steady_clock::now();
    Peer queue(true, [&] {
        auto bus = rawBus();
        if (!bus) return 1;
        auto far = std::chrono::steady_clock::now() + zelmor_test::kHangLimit;
        return sendRefused(bus.get(), kBacklog, far) == kBacklog &&
                       zelmor_test::routedByDaemon(bus.get())
                   ? 0
                   : 2;
    });
    EXPECT_EQ(queue.wait(), 0);
    double queueMs = ms(std::chrono::steady_clock::now() - queueStart);
    auto rootBus = rawBus();
    ASSERT_TRUE(rootBus);
    auto call = rawCall(rootBus.get(), "integerForKey_",
                        formSystemToken(profileTables(), systemBootTime()), {"k"});
    ASSERT_TRUE(call);
    sd_bus_message* answer = nullptr;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_call_async(
                  rootBus.get(), &slot, call.get(),
                  [](sd_bus_message* m, void* ud, sd_bus_error*) {
                      *static_cast<sd_bus_message**>(ud) = sd_bus_message_ref(m);
                      return 1;
                  },
                  &answer, std::chrono::microseconds(zelmor_test::kHangLimit).count()),
              0);
    dobj::SlotPtr holdSlot(slot);
    ASSERT_TRUE(zelmor_test::routedByDaemon(rootBus.get()));
    auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    while (!answer) {
        if (sd_bus_process(rootBus.get(), nullptr) > 0) continue;
        sd_bus_wait(rootBus.get(), UINT64_MAX);
    }
    double behindMs = ms(std::chrono::steady_clock::now() - resumed);
    dobj::MessagePtr holdAnswer(answer);
    EXPECT_FALSE(sd_bus_message_is_method_error(answer, nullptr));

    // Then a flood while root calls.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Peer flood(true, [&] {
        close(go[0]);
        auto bus = rawBus();
        if (!bus) return 1;
        (void)!write(go[1], "g", 1);
        return sendRefused(bus.get(), 200000, std::chrono::steady_clock::now() + 2s) > 0 ? 0 : 2;
    });
    close(go[1]);
    char c;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    close(go[0]);
    std::chrono::steady_clock::duration worst{};
    int calls = 0;
    while (flood.running()) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.integerForKey("k"), 1);
        worst = std::max(worst, std::chrono::steady_clock::now() - t0);
        ++calls;
        RunLoop::current().runUntil([] { return false; }, 20ms);
    }
    EXPECT_EQ(flood.wait(), 0);
    double worstMs = ms(worst);
    std::cout << "routing " << kBacklog << " refused calls: " << queueMs << " ms; "
              << "root's call behind them: " << behindMs
              << " ms; worst call of root while nobody floods: " << worstMs << " ms over " << calls
              << " calls\n";
    EXPECT_FALSE(client.recentException());
    // The service reads a refused call for about what the bus spent routing it: root
    // waits behind the whole backlog, or behind what a flood has queued, for less than
    // twice the backlog's routing (0.5 to 0.8 of it, loaded or not). Before, each
    // refused call cost the service a look-up on the bus, two more messages through
    // it and a wait, and root's calls ran into their 10 s time-out.
    EXPECT_LT(behindMs, 2 * queueMs);
    EXPECT_LT(worstMs, 2 * queueMs);
    EXPECT_EQ(client.integerForKey("k"), 1);  // nothing of the flood was stored
}
// Only the bus daemon speaks of owners; a signal addressed to the client is not.
TEST_F(HostilePeerTest, AForgedOwnerChangeDoesNotCutTheConnection) {
    SettingsServerProcess server(store(), {kCommon});
    KORGlobalSettingsClient client(kCommon, nullptr);
    client.integerForKey("k");
    dobj::Connection* conn = client.connection();
    ASSERT_TRUE(conn);
    std::string target = conn->uniqueName(), owner = conn->owner();
    Peer forger(root(), [&] {
        auto bus = rawBus();
        sd_bus_message* m = nullptr;
        if (!bus || sd_bus_message_new_signal(bus.get(), &m, "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameOwnerChanged") < 0)
            return 1;
        dobj::MessagePtr hold(m);
        sd_bus_message_set_destination(m, target.c_str());
        sd_bus_message_append(m, "sss", owner.c_str(), owner.c_str(), "");
        return sd_bus_send(bus.get(), m, nullptr) >= 0 && sd_bus_flush(bus.get()) >= 0 ? 0 : 2;
    });
    ASSERT_EQ(forger.wait(), 0);
    uint64_t made = dobj::Connection::connectionsMade();
    RunLoop::current().runUntil([] { return false; }, 300ms);
    EXPECT_TRUE(conn->isValid());
    EXPECT_EQ(client.connection(), conn);
    client.integerForKey("k");
    EXPECT_EQ(dobj::Connection::connectionsMade(), made);
}

// A one-way message sent as a call waiting for a reply, and a call with more than its
// arguments, are answered with an error and not served.
TEST_F(HostilePeerTest, ProtocolMistakesAreAnsweredWithErrors) {
    SettingsServerProcess server(store(), {kCommon});
    KORGlobalSettingsClient client(kCommon, nullptr);
    client.setInteger(1, "k", "test");
    ASSERT_EQ(client.integerForKey("k"), 1);
    struct Case {
        const char* what;
        const char* member;
        Array args;
        bool extra;
    } cases[] = {
        {"one-way as a call", "setInteger_forKey_sender_", {2, "k", "x"}, false},
        {"trailing argument", "setInteger_forKey_sender_", {3, "k", "x"}, true},
        {"trailing argument, two-way", "integerForKey_", {"k"}, true},
    };
    dobj::Token token = formSystemToken(profileTables(), systemBootTime());
    Peer caller(false, [&] {
        auto bus = rawBus();
        if (!bus) return 1;
        int i = 0;
        for (auto& c : cases) {
            ++i;
            auto m = rawCall(bus.get(), c.member, token, c.args);
            if (!m) return 10 + i;
            if (c.extra) sd_bus_message_append(m.get(), "s", "extra");
            sd_bus_error err = SD_BUS_ERROR_NULL;
            int r = sd_bus_call(bus.get(), m.get(), 2'000'000, &err, nullptr);
            bool refused = r < 0 && sd_bus_error_has_name(&err, dobj::errors::kInvalidArgument);
            sd_bus_error_free(&err);
            if (!refused) return 20 + i;
        }
        return 0;
    });
    EXPECT_EQ(caller.wait(), 0) << "2x: case x was not answered with an error";
    EXPECT_EQ(client.integerForKey("k"), 1);
}

// Whoever owns the token file picks the group that may call; only root's counts.
TEST_F(HostilePeerTest, TheGroupComesOnlyFromATokenFileRootOwns) {
    if (!root()) GTEST_SKIP() << "needs root to give the token file away and to call as nobody";
    std::filesystem::create_directories(dir_ + "/etc/zelmor");
    std::string file = dir_ + "/etc/zelmor/" + kProfileTablesFile;
    SettingsServerProcess server(store(), {kCommon});
    struct Case {
        const char* what;
        bool file;
        uid_t owner;
        bool admitted;
    } cases[] = {
        {"no token file", false, 0, false},
        {"root's file for nobody's group", true, 0, true},
        {"a file nobody owns", true, kNobody, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        if (c.file) {
            std::ofstream(file) << "";
            ASSERT_EQ(chown(file.c_str(), c.owner, kNobody), 0);
        }
        Peer nobody(true, [] {
            KORGlobalSettingsClient client(kCommon, nullptr);
            client.integerForKey("k");
            if (!client.recentException()) return 0;
            return client.recentException()->reason() == "the caller's credentials are not accepted"
                       ? 1
                       : 2;
        });
        EXPECT_EQ(nobody.wait(), c.admitted ? 0 : 1);
    }
}

// Values the bus cannot carry are refused where they are made, and the service stays.
TEST_F(HostilePeerTest, AValueTheBusCannotCarryIsRefusedAndTheServiceStays) {
    SettingsServerProcess server(store(), {kCommon});
    KORGlobalSettingsClient client(kCommon, nullptr);
    auto nested = [](int levels, bool dictionaries) {
        Value v = "leaf";
        for (int i = 0; i < levels; ++i)
            v = dictionaries ? Value(Dictionary{{"d", v}}) : Value(Array{v});
        return v;
    };
    // Deepest accepted: its dictionary of all settings still travels.
    Value deepest = nested((dobj::kMaxArgumentDepth - 1) / 3, true);
    client.setObject(deepest, "deep", "test");
    EXPECT_FALSE(client.recentException());
    EXPECT_EQ(client.objectForKey("deep"), deepest);
    EXPECT_EQ(client.dictionaryRepresentation().asDictionary().at("deep"), deepest);
    struct Case {
        const char* what;
        Value value;
    } cases[] = {
        {"dictionaries one level too deep", nested((dobj::kMaxArgumentDepth - 1) / 3 + 1, true)},
        {"arrays past the bus's limit", nested(40, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.setObject(c.value, "too-deep", "test");
        ASSERT_TRUE(client.recentException());
        EXPECT_EQ(client.recentException()->name(), dobj::errors::kInvalidArgument);
        EXPECT_EQ(client.objectForKey("too-deep"), Value());
        EXPECT_FALSE(client.recentException());
    }
    EXPECT_EQ(client.objectForKey("deep"), deepest);  // still on the bus
}

// Each stored value fits; all of them together do not: the service answers an error
// instead of losing its bus connection.
TEST_F(HostilePeerTest, AnAnswerTooLargeForTheBusIsAnError) {
    Data big(10u << 20, 'x');
    ThreadService svc(
        "ZelmorTestLarge", korGlobalSettingsProtocol(),
        [&](const dobj::Selector& sel, const Array&, const dobj::ChildConnection&) -> Value {
            if (sel.name == "dataForKey:") return big;
            return Dictionary{{"a", big}, {"b", big}, {"c", big}};
        });
    KORGlobalSettingsClient client("ZelmorTestLarge", nullptr);
    EXPECT_EQ(client.dictionaryRepresentation(), Value());
    ASSERT_TRUE(client.recentException());
    EXPECT_EQ(client.recentException()->name(), dobj::errors::kInvalidArgument);
    EXPECT_EQ(client.dataForKey("k").asData().size(), big.size());
    EXPECT_FALSE(client.recentException());
}

TEST_F(HostilePeerTest, AServiceThatLosesTheBusEndsWithAFailure) {
    SettingsServerProcess server(store(), {kCommon});
    bus_.reset();
    int status = server.waitForExit(5000ms);
    ASSERT_NE(status, -1) << "still running without a bus";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

// Forged notices, large ones and a flood of small ones, never reach the client's
// callback, and the large ones not even its process: those sent to everybody the bus
// daemon keeps back (the client observes its owner's only), those addressed to the
// client's connection the product's policy refuses (any bus would otherwise hand them
// over whole), and small ones that do arrive are dropped before their body is read.
// The loop keeps its pace and no memory is held afterwards.
TEST_F(HostilePeerTest, ForgedNotificationsAreDroppedUnread) {
    const std::string name = kCommonSettingsDomain.startNotification;
    RunLoop& loop = RunLoop::current();
    zelmor_test::LoopStallMeter meter(loop, 10ms);
    ASSERT_TRUE(loop.runUntil([&] { return meter.ticks() >= 100; }, 20000ms));
    double quietMs = meter.worstMs();
    std::string quiet = meter.summary();
    struct Case {
        const char* what;
        const char* busConfig;  // nullptr: anybody may send anything
        bool toClient;
        int large;
    } cases[] = {
        {"to everybody", nullptr, false, 10},
        {"to the client's connection", nullptr, true, 0},
        {"to the client's connection, under the product's policy", zelmor_test::kProductPolicyBus,
         true, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.busConfig) {
            bus_.reset();
            bus_ = std::make_unique<zelmor_test::PrivateBus>(c.busConfig);
            ASSERT_TRUE(zelmor_test::letAnybodyReach(*bus_));
        }
        ThreadService svc(kCommon, korGlobalSettingsProtocol(),
                          [](const dobj::Selector&, const Array&, const dobj::ChildConnection&) {
                              return Value();
                          });
        dobj::NotificationCenter center(loop);
        int delivered = 0;
        auto observer = center.addObserver(
            name, [&](const dobj::Notification&) { ++delivered; }, kCommon);
        const std::string destination = c.toClient ? center.uniqueName() : std::string();
        zelmor_test::resetPeakRss();
        double rssBefore = zelmor_test::peakRssMb();
        meter.restart();
        Peer forger(root(), [&] {
            auto bus = rawBus();
            if (!bus) return 1;
            for (int i = 0; i < c.large; ++i)
                if (!zelmor_test::postLargeNotice(bus.get(), name, kCommon, {},
                                                  zelmor_test::kLargeNoticeBytes, destination))
                    return 2;
            for (int i = 0; i < 5000; ++i)
                if (!zelmor_test::postLargeNotice(bus.get(), name, kCommon, {{"i", i}}, 0,
                                                  destination))
                    return 2;
            return zelmor_test::routedByDaemon(bus.get()) ? 0 : 3;
        });
        // The loop keeps running while the forger posts.
        ASSERT_TRUE(loop.runUntil([&] { return !forger.running(); }, 120000ms));
        ASSERT_EQ(forger.wait(), 0);
        // The owner's own notice comes behind all of them.
        svc.post(name, kCommon);
        ASSERT_TRUE(spin([&] { return delivered > 0; }));
        loop.runUntil([] { return false; }, 100ms);
        EXPECT_EQ(delivered, 1);
        double worstMs = meter.worstMs(), peak = zelmor_test::peakRssMb();
        std::string loaded = meter.summary();
        zelmor_test::resetPeakRss();
        std::cout << c.large << " forged notices of " << zelmor_test::kLargeNoticeBytes
                  << " bytes and 5000 small ones, " << c.what << ": " << loaded
                  << " (quiet: " << quiet << "); peak RSS " << peak << " MiB, " << rssBefore
                  << " MiB before, " << zelmor_test::peakRssMb() << " MiB after\n";
        EXPECT_LT(worstMs, 5 * quietMs + 500);
    }
}
