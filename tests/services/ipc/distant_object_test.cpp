/*
 * Runs settings clients and plain distant objects against live services on a bus, and checks when
 * a connection is made, kept, dropped or replaced. The peer is either a settings server process,
 * which a test can end and start again, or a ThreadService with a handler of the test's own.
 * Deaths and notices reach a client through the run loop, so tests spin it before they look at the
 * result. Connections are counted by reading connectionsMade() before and after the calls. The
 * timeout interval is shared by the whole process, which makes the order of the tests matter.
 */
#include <chrono>

#include "ipc_fixture.h"
#include "services/ipc/BootTokens.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/SettingsServerProcess.h"

using namespace foundation;
using namespace std::chrono_literals;
using zelmor_test::SettingsServerProcess;

namespace {

const char* kCommon = kCommonSettingsDomain.serviceName;

// Counts the restarts a client reports. The count moves while the run loop is spun, so tests wait
// for it with spin.
struct RestartCounter : KORGlobalSettingsClientDelegate {
    void globalSettingsServerDidRestart(KORGlobalSettingsClient&) override { ++restarts; }
    int restarts = 0;
};

// A client that signs its calls with the client token, as a server would.
class ImpostorClient : public KORGlobalSettingsClient {
  public:
    using KORGlobalSettingsClient::KORGlobalSettingsClient;
    // Only the kind of token differs: the tables and boot time are the real ones, so a refusal is
    // due to the client token being used where a system token belongs.
    dobj::Token authenticationData() override {
        return formClientToken(profileTables(), systemBootTime());
    }
};

}  // namespace

// First in the file: it must see the process before any retrying object exists.
TEST_F(IpcTest, RetryingObjectRaisesTheTimeoutOfLaterConnectionsOnly) {
    SettingsServerProcess server(store(), {kCommon});
    EXPECT_DOUBLE_EQ(ZelmorDistantObject::timeoutInterval(), 10.0);
    KORGlobalSettingsClient before(kCommon, nullptr);
    // The connection is made by the first call, not by the constructor, so a call is needed before
    // its timeouts can be inspected.
    before.integerForKey("k");
    ASSERT_TRUE(before.connection());
    // The last argument asks for retries. Constructing the object is enough to raise the interval;
    // it never makes a call here.
    ZelmorDistantObject retrying(kCommon, kKORGlobalSettingsProtocol, "", true);
    EXPECT_DOUBLE_EQ(ZelmorDistantObject::timeoutInterval(), 60.0);
    KORGlobalSettingsClient after(kCommon, nullptr);
    after.integerForKey("k");
    // Calls again after the interval was raised, to show that an existing connection keeps the 10
    // s it was made with.
    before.integerForKey("k");
    EXPECT_DOUBLE_EQ(before.connection()->timeouts().reply, 10.0);
    EXPECT_DOUBLE_EQ(after.connection()->timeouts().reply, 60.0);
    EXPECT_DOUBLE_EQ(after.connection()->timeouts().request, 60.0);
    // The earlier form keeps 10 s whatever the process does.
    KORGlobalSettingsClient earlier(kCommon, ZelmorDistantObject::Form::Earlier);
    earlier.integerForKey("k");
    EXPECT_DOUBLE_EQ(earlier.connection()->timeouts().reply, 10.0);
}

TEST_F(IpcTest, SettingsRoundTripAndTwoCallsShareOneConnection) {
    SettingsServerProcess server(store(), {kCommon});
    auto client = KORGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr);
    uint64_t made = dobj::Connection::connectionsMade();
    // The setter waits for no reply. The read that follows travels on the same connection and so
    // arrives behind it, which is why it sees 42.
    client->setInteger(42, "answer", "test");
    EXPECT_EQ(client->integerForKey("answer"), 42);
    client->setObject(Dictionary{{"a", Array{1, "x"}}}, "dict", "test");
    EXPECT_EQ(client->dictionaryForKey("dict"), Value(Dictionary{{"a", Array{1, "x"}}}));
    // A value of another type reads as an empty Value and does not raise an exception.
    EXPECT_EQ(client->stringForKey("answer"), Value());  // not a string
    // A registered default answers for a key that has no stored value.
    client->registerDefaults({{"fallback", true}});
    EXPECT_TRUE(client->boolForKey("fallback"));
    EXPECT_FALSE(client->recentException());
    // All the calls above, setters and getters alike, account for just one new connection.
    EXPECT_EQ(dobj::Connection::connectionsMade(), made + 1);
}

TEST_F(IpcTest, ServerRestartIsNoticedAndTheNextCallReconnects) {
    // Held by pointer so that the test can end the process and start another one part way through.
    auto server =
        std::make_unique<SettingsServerProcess>(store(), std::vector<std::string>{kCommon});
    RestartCounter withMessage;
    KORGlobalSettingsClientDelegate withoutMessage;  // lacks globalSettingsServerDidRestart
    auto told = KORGlobalSettingsClient::commonSettingsClientWithDelegate(&withMessage);
    auto silent = KORGlobalSettingsClient::commonSettingsClientWithDelegate(&withoutMessage);
    told->setInteger(7, "k", "test");
    EXPECT_EQ(silent->integerForKey("k"), 7);
    ASSERT_TRUE(told->connection() && silent->connection());

    server.reset();
    // The new process opens the same store, so the 7 written before the restart is still there to
    // be read below.
    server = std::make_unique<SettingsServerProcess>(store(), std::vector<std::string>{kCommon});
    // Waits for both clients: one must have told its delegate, and the other must have dropped its
    // connection although its delegate has no such method.
    ASSERT_TRUE(spin([&] { return withMessage.restarts == 1 && !silent->connection(); }));
    // Read only after both old connections are gone, so the two calls below must add exactly one
    // each.
    uint64_t made = dobj::Connection::connectionsMade();
    EXPECT_EQ(told->integerForKey("k"), 7);
    EXPECT_EQ(silent->integerForKey("k"), 7);
    EXPECT_FALSE(silent->recentException());
    EXPECT_EQ(dobj::Connection::connectionsMade(), made + 2);
}

TEST_F(IpcTest, OnlyClientsMadeWithAStartNotificationReactToItAndOnlyFromTheOwner) {
    // This service stays up for the whole test, so a client that drops its connection does so
    // because of a notice and not because of a death.
    ThreadService svc(
        kCommon, korGlobalSettingsProtocol(),
        [](const dobj::Selector&, const Array&, const dobj::ChildConnection&) { return Value(); });
    auto withStart = KORGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr);
    auto deprecatedClient = KORGlobalSettingsClient::createCommonSettingsClient();
    withStart->integerForKey("k");
    deprecatedClient->integerForKey("k");
    ASSERT_TRUE(withStart->connection() && deprecatedClient->connection());
    // A forged start notice: somebody other than the owner posts it.
    dobj::NotificationCenter::current().post(kCommonSettingsDomain.startNotification, kCommon);
    // The condition is never true, so this simply runs the loop for 100 ms. That something does
    // not happen cannot be waited for, only given time to show itself.
    foundation::RunLoop::current().runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(withStart->connection());
    // The owner's own notice, without a restart: the connections are still good.
    svc.post(kCommonSettingsDomain.startNotification, kCommon);
    // The client takes its owner's notice as a restart and drops the connection without checking
    // whether it still works.
    ASSERT_TRUE(spin([&] { return !withStart->connection(); }));
    // This client was made without a start notification, so it has nothing to react to.
    EXPECT_TRUE(deprecatedClient->connection());
    EXPECT_EQ(
        logLines("+[KORGlobalSettingsClient createCommonSettingsClient] is deprecated").size(), 1u);
    EXPECT_EQ(logLines("+[KORGlobalSettingsClient createCommonSettingsClient] is deprecated")[0],
              "test_services_ipc\tcom.zelmor.process\tNotice\t+[KORGlobalSettingsClient "
              "createCommonSettingsClient] "
              "is deprecated. Use "
              "commonSettingsClientWithDelegate:(id<KORGlobalSettingsClientDelegate>)delegate "
              "instead");
    // The earlier form logs nothing.
    auto earlier =
        KORGlobalSettingsClient::createUpdateSettingsClient(ZelmorDistantObject::Form::Earlier);
    EXPECT_TRUE(logLines("+[KORGlobalSettingsClient createUpdateSettingsClient]").empty());
}

TEST_F(IpcTest, FactoriesNameTheirServiceAndStartNotification) {
    struct Case {
        KORGlobalSettingsClient::Ptr client;
        const char* service;
        const char* notification;
    };
    // The notification names cannot be derived from the service names: com.zelmor.DeviceControl
    // announces itself as com.zelmor.DeviceControlPreferences.didStart. An empty name stands for a
    // client that does not listen for a start.
    Case cases[] = {
        {KORGlobalSettingsClient::updateSettingsClientWithDelegate(nullptr),
         "com.zelmor.UpdatePreferences", "com.zelmor.UpdatePreferences.didStart"},
        {KORGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr),
         "com.zelmor.CommonPreferences", "com.zelmor.CommonPreferences.didStart"},
        {KORGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate(nullptr),
         "com.zelmor.DeviceControl", "com.zelmor.DeviceControlPreferences.didStart"},
        {KORGlobalSettingsClient::appControlSettingsClientWithDelegate(nullptr),
         "com.zelmor.AppControl", "com.zelmor.AppPreferences.didStart"},
        {KORGlobalSettingsClient::createAppControlSettingsClient(), "com.zelmor.AppControl", ""},
        {KORGlobalSettingsClient::createInstallConfigurationClient(),
         "com.zelmor.installConfiguration", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.client->remoteServerName(), c.service);
        EXPECT_EQ(c.client->serverDidStartNotificationName(), c.notification);
        EXPECT_EQ(c.client->protocolName(), "KORGlobalSettingsProtocol");
    }
    // The stand-in posts the same names, and a device-control client hears its own.
    RestartCounter device;
    auto client =
        KORGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate(&device);
    // Started after the client, which must already be listening when the notice is posted. The
    // process serves two names, yet the client must count only its own.
    SettingsServerProcess server(store(), {"com.zelmor.DeviceControl", "com.zelmor.AppControl"});
    ASSERT_TRUE(spin([&] { return device.restarts == 1; }));
}

TEST_F(IpcTest, WithTheServerGoneACallReadsAsZeroWithoutException) {
    auto server =
        std::make_unique<SettingsServerProcess>(store(), std::vector<std::string>{kCommon});
    auto client = KORGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr);
    client->setInteger(5, "k", "test");
    server.reset();
    // Without this wait the next call could still find the old connection in place, which would be
    // a different case.
    ASSERT_TRUE(spin([&] { return !client->connection(); }));  // the death was heard
    // An absent service looks like a missing key: zero or an empty Value, with no exception
    // recorded.
    EXPECT_EQ(client->integerForKey("k"), 0);
    EXPECT_EQ(client->objectForKey("k"), Value());
    EXPECT_FALSE(client->recentException());
    EXPECT_FALSE(client->connection());
    // A selector the protocol lacks is a mistake of the caller and is thrown, even with no server
    // to ask.
    EXPECT_THROW(client->invoke("noSuchSelector:", {1}), UnrecognizedSelector);
    // An object of an unknown protocol answers to nothing.
    ZelmorDistantObject unset(kCommon, "NoSuchProtocol", "");
    EXPECT_THROW(unset.invoke("integerForKey:", {"k"}), UnrecognizedSelector);
}

TEST_F(IpcTest, AClientSigningWithTheClientTokenIsRefused) {
    SettingsServerProcess server(store(), {kCommon});
    ImpostorClient impostor(kCommon, nullptr);
    // A refused call also reads as 0, so only recentException tells it from a key that is not set.
    EXPECT_EQ(impostor.integerForKey("k"), 0);
    ASSERT_TRUE(impostor.recentException());
    EXPECT_EQ(impostor.recentException()->name(), dobj::errors::kAuthenticationFailed);
    // recentException speaks of the latest call only.
    KORGlobalSettingsClient honest(kCommon, nullptr);
    honest.setInteger(3, "k", "test");
    EXPECT_EQ(honest.integerForKey("k"), 3);
    EXPECT_FALSE(honest.recentException());
}

TEST_F(IpcTest, RetryMakesFiveAttemptsWithFourPausesAndRecordsOnlyTheLast) {
    std::atomic<int> calls{0};
    // The handler counts each call and fails it, so the counter shows how many attempts reached
    // the service.
    ThreadService svc("ZelmorTestFailing", korGlobalSettingsProtocol(), alwaysFailing(calls));
    ZelmorDistantObject retrying("ZelmorTestFailing", kKORGlobalSettingsProtocol, "", true);
    uint64_t made = dobj::Connection::connectionsMade();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(retrying.invoke("integerForKey:", {"k"}), Value());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, 5);
    // Five attempts have four pauses between them, which must add up to at least 2 s, or 500 ms
    // each if they are equal. The upper bound is wide to allow for a slow machine.
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 10000ms);
    // Each failed attempt dropped the proxy, so each made a new connection.
    EXPECT_EQ(dobj::Connection::connectionsMade(), made + 5);
    ASSERT_TRUE(retrying.recentException());
    EXPECT_EQ(retrying.recentException()->name(), "com.zelmor.test.AlwaysFails");
    auto lines = logLines("An exception was encountered while messaging the server");
    // Has to be an ASSERT, since the loop below indexes five lines.
    ASSERT_EQ(lines.size(), 5u);
    // The number in the line counts attempts made, starting from 1, so the fifth line says 5
    // although no further attempt follows.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(
            lines[i],
            "Zelmor Distant Object\tcom.zelmor.macbastion\tNotice\tAn exception was encountered "
            "while messaging the server: com.zelmor.test.AlwaysFails. Retrying: " +
                std::to_string(i + 1) + " attempt(s)");
}

TEST_F(IpcTest, WithoutRetryOneAttemptOneLineAndTheEarlierFormLogsPlainly) {
    std::atomic<int> calls{0};
    ThreadService svc("ZelmorTestFailing", korGlobalSettingsProtocol(), alwaysFailing(calls));
    ZelmorDistantObject once("ZelmorTestFailing", kKORGlobalSettingsProtocol, "");
    once.invoke("integerForKey:", {"k"});
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(once.recentException());
    auto lines = logLines("An exception was encountered");
    ASSERT_EQ(lines.size(), 1u);
    // The wording is the same without retry: the line mentions retrying even though the single
    // attempt was the last.
    EXPECT_NE(lines[0].find("Retrying: 1 attempt(s)"), std::string::npos);

    ZelmorDistantObject earlier("ZelmorTestFailing", kKORGlobalSettingsProtocol, "",
                                ZelmorDistantObject::Form::Earlier);
    earlier.invoke("integerForKey:", {"k"});
    // The counter and the log both run on from the first object, so 2 here means one attempt by
    // the earlier form, and its line is lines[1].
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(earlier.recentException());
    lines = logLines("An exception was encountered");
    ASSERT_EQ(lines.size(), 2u);
    // The earlier form logs under the process's own name and leaves out the attempt count.
    EXPECT_EQ(lines[1],
              "test_services_ipc\tcom.zelmor.process\tNotice\tAn exception was encountered while "
              "messaging the server: com.zelmor.test.AlwaysFails");
}

TEST_F(IpcTest, WithoutPersistenceEveryCallMakesAFreshConnection) {
    std::atomic<int> calls{0};
    ThreadService failingSvc("ZelmorTestFailing", korGlobalSettingsProtocol(),
                             alwaysFailing(calls));
    SettingsServerProcess server(store(), {kCommon});
    // One service answers and the other fails, because the connection must be dropped after a call
    // in both cases.
    struct Case {
        const char* service;
    } cases[] = {{kCommon}, {"ZelmorTestFailing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        KORGlobalSettingsClient client(c.service, nullptr);
        client.setPersistConnection(false);
        uint64_t made = dobj::Connection::connectionsMade();
        client.integerForKey("k");
        EXPECT_FALSE(client.connection());
        client.integerForKey("k");
        // One connection for each of the two calls, where a persistent client would have made only
        // one for both against a service that answers.
        EXPECT_EQ(dobj::Connection::connectionsMade(), made + 2);
    }
}

TEST_F(IpcTest, ADeathOfAnotherConnectionLeavesTheProxyInPlace) {
    auto a = std::make_unique<SettingsServerProcess>(store(), std::vector<std::string>{kCommon});
    // Has a store and a service name of its own, so ending the first server leaves it untouched.
    SettingsServerProcess b(dir_ + "/other.plist", {"com.zelmor.UpdatePreferences"});
    KORGlobalSettingsClient toA(kCommon, nullptr);
    KORGlobalSettingsClient toB("com.zelmor.UpdatePreferences", nullptr);
    toA.integerForKey("k");
    toB.integerForKey("k");
    dobj::Connection* keep = toB.connection();
    a.reset();
    ASSERT_TRUE(spin([&] { return !toA.connection(); }));
    // The same pointer as before shows that the connection was neither dropped nor replaced.
    EXPECT_EQ(toB.connection(), keep);
    // The earlier form drops only the proxy: the dead connection stays until replaced.
    auto c = std::make_unique<SettingsServerProcess>(store(), std::vector<std::string>{kCommon});
    KORGlobalSettingsClient earlier(kCommon, ZelmorDistantObject::Form::Earlier);
    earlier.integerForKey("k");
    dobj::Connection* old = earlier.connection();
    c.reset();
    // The earlier form still holds the connection object, so it can be asked whether it is valid
    // after its peer has died.
    ASSERT_TRUE(spin([&] { return old && !old->isValid(); }));
    // Gives the client time to handle the death, so that the check below does not pass merely by
    // coming too early.
    foundation::RunLoop::current().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(earlier.connection(), old);
}

TEST_F(IpcTest, ANotificationReachesObserversInTwoOtherProcesses) {
    const std::string name = "com.zelmor.test.Broadcast";
    // The children report over ready that they are observing, and send what they received over
    // results.
    int ready[2], results[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child needs a loop and a bus connection of its own, since one inherited through
            // fork cannot be used by both processes.
            RunLoop loop;
            dobj::NotificationCenter center(loop);
            std::string got;
            auto o = center.addObserver(name, [&](const dobj::Notification& n) {
                got = n.object + "/" + n.userInfo.at("k").stringOr("?") + "\n";
            });
            (void)!write(ready[1], "r", 1);
            // The limit ends a child that hears nothing, so the parent's waitpid does not wait for
            // it for ever.
            loop.runUntil([&] { return !got.empty(); }, 5000ms);
            (void)!write(results[1], got.data(), got.size());
            // Leaves without running the exit handlers and destructors copied from the parent,
            // which belong to the test process.
            _exit(got.empty() ? 1 : 0);
        }
        children.push_back(pid);
    }
    char c;
    // Each child writes its byte after adding its observer. Posting before both have done so could
    // lose the notice, as it is not kept for later observers.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
    dobj::NotificationCenter::current().post(name, "obj", {{"k", "v"}});
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // While the parent holds a write end open, the read loop below would never see the end of the
    // pipe.
    close(results[1]);
    std::string all;
    char buf[64];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    // Both lines are the same, so it does not matter which child wrote first.
    EXPECT_EQ(all, "obj/v\nobj/v\n");
    for (int fd : {ready[0], ready[1], results[0]}) close(fd);
}

TEST_F(IpcTest, AReceiverTellsTheServiceOwnersChangeNoticeFromAForgery) {
    SettingsServerProcess server(store(), {kCommon});
    auto& center = dobj::NotificationCenter::current();
    std::vector<dobj::Notification> got;
    auto o = center.addObserver(kKORGlobalSettingsDidChangeNotification,
                                [&](const dobj::Notification& n) { got.push_back(n); });
    KORGlobalSettingsClient client(kCommon, nullptr);
    client.setBool(true, "flag", "test");
    // Waiting for the genuine notice before forging one fixes the order: got[0] comes from the
    // service and got[1] from this process.
    ASSERT_TRUE(spin([&] { return got.size() == 1; }));
    // Name, object and key match the genuine notice, so the sender is what isFromOwnerOf has to
    // tell them apart by.
    center.post(kKORGlobalSettingsDidChangeNotification, kCommon,
                {{kKORGlobalSettingsKeyModified, "flag"}});
    ASSERT_TRUE(spin([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].userInfo.at(kKORGlobalSettingsKeyModified), Value("flag"));
    EXPECT_EQ(got[0].object, kCommon);
    EXPECT_TRUE(center.isFromOwnerOf(got[0], kCommon));
    EXPECT_FALSE(center.isFromOwnerOf(got[1], kCommon));
}
