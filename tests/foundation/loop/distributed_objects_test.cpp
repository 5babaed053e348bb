/*
 * Drives calls, notifications and asynchronous replies over a private bus. The service side runs
 * on a thread with its own loop and is registered before its constructor returns, while the client
 * side stays on the test's thread. Where delegates are given, a call carries the caller's token
 * and a reply the service's, and either end refuses a mismatch. Blocking calls return or throw in
 * place; asynchronous replies, notices and word of a dead owner arrive while the test runs its
 * loop. A delegate is declared before the service that uses it, so that it outlives the service's
 * thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/loop/Connection.h"
#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "support/PrivateBus.h"

using namespace foundation;
using namespace foundation::dobj;
using namespace std::chrono_literals;

namespace {

// The closing flag is true for note: alone and makes it one-way: the caller gets nil at once and
// waits for no reply. The listed argument kinds are enforced, so sleep: with a string is an
// invalid argument.
const Protocol kEcho("ZelmorTestEcho", {
                                           {"echo:", {{Type::Object, true}}, Type::Object, false},
                                           {"fail:", {{Type::String}}, Type::Object, false},
                                           {"sleep:", {{Type::Double}}, Type::Bool, false},
                                           {"note:", {{Type::Object, true}}, Type::Void, true},
                                       });

// The same interface with a selector the service does not serve.
const Protocol kEchoPlus("ZelmorTestEcho",
                         {
                             {"echo:", {{Type::Object, true}}, Type::Object, false},
                             {"secret", {}, Type::Object, false},
                         });

Token tokenOf(uint8_t b) {
    Token t;
    t.fill(b);
    return t;
}

// Sends one token and accepts only another, like both ends of the system's scheme.
struct PairDelegate : ConnectionDelegate {
    PairDelegate(Token s, Token e) : send(s), expect(e) {}
    bool shouldMakeNewConnection(Service&, ChildConnection& child) override {
        child.delegate = this;
        ++children;
        return true;
    }
    Token authenticationData() override { return send; }
    bool authenticate(const uint8_t* d, size_t n) override { return sameToken(d, n, expect); }
    Token send, expect;
    int children = 0;
};

// A service on a thread of its own, with its own run loop.
class ServiceThread {
  public:
    // Blocks until the service holds its name, so the caller can connect at once. The wait also
    // keeps the promise, captured by reference, alive for the thread, and makes loop_ and
    // uniqueName_ readable from the caller's thread.
    ServiceThread(std::string name, ConnectionDelegate* delegate) {
        std::promise<void> ready;
        thread_ = std::thread([this, name, delegate, &ready] {
            RunLoop loop;
            loop_ = &loop;
            Service service(
                loop, name, kEcho, delegate,
                [this](const Selector& sel, const Array& args, const ChildConnection&) -> Value {
                    if (sel.name == "echo:") return args[0];
                    if (sel.name == "fail:")
                        throw Exception("com.zelmor.test.Refused", args[0].asString());
                    if (sel.name == "sleep:") {
                        // Sleeping here holds up the whole service loop: other calls, and the stop
                        // posted by the destructor, wait until it ends.
                        std::this_thread::sleep_for(
                            std::chrono::duration<double>(args[0].asReal()));
                        return true;
                    }
                    // Only note: is left, as kEcho serves just these four selectors. The nil goes
                    // to nobody, the call being one-way.
                    notes.push_back(args[0]);
                    return Value();
                });
            uniqueName_ = service.uniqueName();
            ready.set_value();
            loop.run();
        });
        ready.get_future().wait();
    }
    // Posts the stop so that it runs on the service's own loop, then joins. The loop lives on the
    // thread's stack, so loop_ must not be used from then on; a handler still sleeping delays the
    // join until it is done.
    ~ServiceThread() {
        loop_->post([l = loop_] { l->stop(); });
        thread_.join();
    }
    const std::string& uniqueName() const { return uniqueName_; }
    std::vector<Value> notes;  // read only after the thread is joined or idle

  private:
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    std::string uniqueName_;
};

// The service expects bytes of 0x5a and answers with 0xa5, so a client that is to succeed sends
// 0x5a and expects 0xa5.
constexpr uint8_t kServerToken = 0x5a, kClientToken = 0xa5;

}  // namespace

// A name with dots is taken as it is; a plain one gets the prefix, so ZelmorWebScan becomes
// com.zelmor.do.ZelmorWebScan. What D-Bus would not accept as a well-known name, such as one with
// an element that is empty or starts with a digit, has no mapping.
TEST(BusNames, RegisteredNamesMapByOneRule) {
    struct Case {
        const char* registered;
        const char* bus;  // nullptr: no bus name
    } cases[] = {
        {"com.zelmor.UpdatePreferences", "com.zelmor.UpdatePreferences"},
        {"ZelmorWebScan", "com.zelmor.do.ZelmorWebScan"},
        {"Zelmor_LYRD2", "com.zelmor.do.Zelmor_LYRD2"},
        {"9lives", nullptr},
        {"has space", nullptr},
        {"com..zelmor", nullptr},
        {":1.42", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = busNameFor(c.registered);
        if (c.bus)
            EXPECT_EQ(got.value_or("<none>"), c.bus) << c.registered;
        else
            EXPECT_FALSE(got) << c.registered;
    }
    // D-Bus member names admit only letters, digits and underscores, hence each colon becomes an
    // underscore.
    EXPECT_EQ(memberForSelector("setObject:forKey:sender:"), "setObject_forKey_sender_");
}

TEST(DistributedObjects, EveryValueKindRoundTripsThroughACall) {
    zelmor_test::PrivateBus bus;
    PairDelegate server(tokenOf(kClientToken), tokenOf(kServerToken));
    ServiceThread svc("ZelmorTestEcho", &server);
    PairDelegate client(tokenOf(kServerToken), tokenOf(kClientToken));
    RunLoop loop;
    auto c = Connection::connect(loop, "ZelmorTestEcho", {}, &client);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->owner(), svc.uniqueName());
    // The integer needs more than 32 bits, the string has a two-byte UTF-8 character, the data
    // starts with a zero byte and the array holds empty containers and a nil.
    Value all = Dictionary{
        {"nil", Value()},         {"b", false},
        {"i", int64_t{-1} << 40}, {"r", 0.25},
        {"s", "h\xc3\xa9llo"},    {"d", Data{0, 1, 255}},
        {"t", Date{1.5e9}},       {"a", Array{Array{}, Dictionary{}, Value(), "x"}},
    };
    EXPECT_EQ(c->call(kEcho, *kEcho.find("echo:"), {all}), all);
    EXPECT_EQ(c->call(kEcho, *kEcho.find("echo:"), {Value()}), Value());
    // Both calls went over one connection, so the service was asked to accept only once.
    EXPECT_EQ(server.children, 1);
}

TEST(DistributedObjects, SecondRegistrationOfATakenNameIsRefused) {
    zelmor_test::PrivateBus bus;
    ServiceThread svc("ZelmorTestEcho", nullptr);
    RunLoop loop;
    try {
        Service second(loop, "ZelmorTestEcho", kEcho, nullptr, nullptr);
        FAIL() << "registered twice";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), errors::kInvalidArgument);
    }
}

TEST(DistributedObjects, NoOwnerMeansNoConnection) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    // A missing owner is reported by a null result, not an exception, and must not add to the
    // count of connections made.
    uint64_t before = Connection::connectionsMade();
    EXPECT_FALSE(Connection::connect(loop, "ZelmorNobody", {}, nullptr));
    EXPECT_EQ(Connection::connectionsMade(), before);
}

TEST(DistributedObjects, FailuresArriveAsNamedExceptions) {
    zelmor_test::PrivateBus bus;
    PairDelegate server(tokenOf(kClientToken), tokenOf(kServerToken));
    ServiceThread svc("ZelmorTestEcho", &server);
    PairDelegate good(tokenOf(kServerToken), tokenOf(kClientToken));
    // Presents the client token where the system token belongs.
    PairDelegate swapped(tokenOf(kClientToken), tokenOf(kClientToken));
    // Sends the right token but expects another reply token.
    PairDelegate picky(tokenOf(kServerToken), tokenOf(0x11));
    RunLoop loop;

    // The two token cases fail at opposite ends. swapped sends 0xa5 where the service expects
    // 0x5a, so the service refuses the call; picky is accepted, but the 0xa5 in the reply is not
    // the 0x11 it expects, so the client refuses the answer. secret is in the caller's table,
    // which leaves it to the service to reject it.
    struct Case {
        const char* what;
        PairDelegate* delegate;
        const Protocol* protocol;
        const char* selector;
        Array args;
        std::string name;
        std::string reason;  // empty: not checked
    } cases[] = {
        {"service exception",
         &good,
         &kEcho,
         "fail:",
         {"no way"},
         "com.zelmor.test.Refused",
         "no way"},
        {"wrong call token", &swapped, &kEcho, "echo:", {1}, errors::kAuthenticationFailed, ""},
        {"wrong reply token", &picky, &kEcho, "echo:", {1}, errors::kAuthenticationFailed, ""},
        {"argument kind", &good, &kEcho, "sleep:", {"x"}, errors::kInvalidArgument, ""},
        {"argument count", &good, &kEcho, "echo:", {}, errors::kInvalidArgument, ""},
        {"outside the served protocol",
         &good,
         &kEchoPlus,
         "secret",
         {},
         errors::kUnknownSelector,
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = Connection::connect(loop, "ZelmorTestEcho", {}, c.delegate);
        ASSERT_TRUE(conn);
        try {
            conn->call(*c.protocol, *c.protocol->find(c.selector), c.args);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), c.name);
            if (!c.reason.empty()) {
                EXPECT_EQ(e.reason(), c.reason);
            }
        }
    }
}

TEST(DistributedObjects, ReplyTimeoutAndOneWayCalls) {
    zelmor_test::PrivateBus bus;
    ServiceThread svc("ZelmorTestEcho", nullptr);
    RunLoop loop;
    Connection::Timeouts t;
    t.reply = 0.1;
    auto c = Connection::connect(loop, "ZelmorTestEcho", t, nullptr);
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->timeouts().reply, 0.1);
    auto start = std::chrono::steady_clock::now();
    // One-way: returns at once although the service takes its time with other calls.
    EXPECT_EQ(c->call(kEcho, *kEcho.find("note:"), {"n1"}), Value());
    try {
        // The service would take 2 s, the caller gives up after 0.1 s, and the 1.5 s bound below
        // tells the two apart. The service's destructor still waits for the sleep to finish,
        // outside the measured time.
        c->call(kEcho, *kEcho.find("sleep:"), {2.0});
        ADD_FAILURE() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), errors::kTimeout);
    }
    // Well before the service would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(DistributedObjects, OwnerLeavingIsTheConnectionsDeath) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    std::vector<Connection*> died;
    auto watch = Connection::addDeathObserver([&](Connection* c) { died.push_back(c); });
    auto svcA = std::make_unique<ServiceThread>("ZelmorTestEcho", nullptr);
    auto a = Connection::connect(loop, "ZelmorTestEcho", {}, nullptr);
    ASSERT_TRUE(a);
    // Ends the service's thread and with it the ownership of the name. The client hears of it
    // while its own loop runs, so the loop is run before the connection is checked.
    svcA.reset();
    ASSERT_TRUE(loop.runUntil([&] { return !died.empty(); }, 5000ms));
    EXPECT_EQ(died, std::vector<Connection*>{a.get()});
    EXPECT_FALSE(a->isValid());
    try {
        a->call(kEcho, *kEcho.find("echo:"), {1});
        ADD_FAILURE() << "a dead connection answered";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), errors::kConnectionDied);
    }
}

TEST(Notifications, APostReachesEveryObserverWithTheSendersIdentity) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    NotificationCenter poster(loop), first(loop), second(loop);
    std::vector<Notification> got1, got2;
    auto o1 =
        first.addObserver("com.zelmor.test.It", [&](const Notification& n) { got1.push_back(n); });
    auto o2 =
        second.addObserver("com.zelmor.test.It", [&](const Notification& n) { got2.push_back(n); });
    auto other = second.addObserver("com.zelmor.test.Other",
                                    [&](const Notification& n) { got2.push_back(n); });
    Dictionary info{{"KORGlobalSettingsKeyModified", "key"}};
    // Posted first, so if it were delivered it would arrive ahead of the notice that is awaited.
    poster.post("com.zelmor.test.Unwatched");
    poster.post("com.zelmor.test.It", "obj", info);
    ASSERT_TRUE(loop.runUntil([&] { return got1.size() == 1 && got2.size() == 1; }, 5000ms));
    // Lets the loop run 50 ms longer, time for a duplicate or misdirected notice to show before
    // the counts are checked again.
    loop.runUntil([] { return false; }, 50ms);
    ASSERT_EQ(got1.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(got1[0].name, "com.zelmor.test.It");
    EXPECT_EQ(got1[0].object, "obj");
    EXPECT_EQ(got1[0].userInfo, info);
    EXPECT_EQ(got1[0].sender, poster.uniqueName());

    // Only the owner of the service name is taken for the service.
    ServiceThread svc("ZelmorTestEcho", nullptr);
    // A copy that differs only in its sender, so the verdicts below rest on the sender's unique
    // name and not on the content.
    Notification fromService = got1[0];
    fromService.sender = svc.uniqueName();
    EXPECT_TRUE(first.isFromOwnerOf(fromService, "ZelmorTestEcho"));
    EXPECT_FALSE(first.isFromOwnerOf(got1[0], "ZelmorTestEcho"));
}

TEST(AsyncCalls, OutcomesArriveFromTheLoopWithTheSameChecks) {
    zelmor_test::PrivateBus bus;
    PairDelegate server(tokenOf(kClientToken), tokenOf(kServerToken));
    ServiceThread svc("ZelmorTestEcho", &server);
    PairDelegate good(tokenOf(kServerToken), tokenOf(kClientToken));
    PairDelegate swapped(tokenOf(kClientToken), tokenOf(kClientToken));
    RunLoop loop;
    Connection::Timeouts quick;
    quick.reply = 0.2;

    // The time-out case has to stay last: it gives up after 0.2 s while the service sleeps on for
    // another 0.8 s, so a case after it would run into its own time-out.
    struct Case {
        const char* what;
        PairDelegate* delegate;
        const char* selector;
        Array args;
        Value value;
        std::string error;  // empty: a value is expected
    } cases[] = {
        {"result", &good, "echo:", {Array{1, "x"}}, Array{1, "x"}, ""},
        {"one-way", &good, "note:", {"n"}, Value(), ""},
        {"service exception", &good, "fail:", {"no"}, Value(), "com.zelmor.test.Refused"},
        {"call token refused", &swapped, "echo:", {1}, Value(), errors::kAuthenticationFailed},
        {"argument kind", &good, "sleep:", {"x"}, Value(), errors::kInvalidArgument},
        {"reply time-out", &good, "sleep:", {1.0}, Value(), errors::kTimeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = Connection::connect(loop, "ZelmorTestEcho", quick, c.delegate);
        ASSERT_TRUE(conn);
        std::optional<Connection::Reply> got;
        auto start = std::chrono::steady_clock::now();
        // Even an argument of the wrong kind, which a blocking call throws for, is reported
        // through the handler. The handle has to be kept, since dropping it cancels the call.
        auto pending = conn->callAsync(kEcho, *kEcho.find(c.selector), c.args,
                                       [&](Connection::Reply r) { got = std::move(r); });
        EXPECT_FALSE(got) << "the handler ran inside callAsync";
        EXPECT_TRUE(pending.pending());
        ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }, 5000ms));
        EXPECT_FALSE(pending.pending());
        if (c.error.empty()) {
            EXPECT_FALSE(got->exception) << got->exception->what();
            EXPECT_EQ(got->value, c.value);
        } else {
            ASSERT_TRUE(got->exception);
            EXPECT_EQ(got->exception->name(), c.error);
            EXPECT_EQ(got->value, Value());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    }
}

TEST(AsyncCalls, TheLoopRunsWhileACallWaits) {
    zelmor_test::PrivateBus bus;
    ServiceThread svc("ZelmorTestEcho", nullptr);
    RunLoop loop;
    auto conn = Connection::connect(loop, "ZelmorTestEcho", {}, nullptr);
    ASSERT_TRUE(conn);
    bool answered = false;
    int ticks = 0;
    // Repeating every 10 ms, it can fire about 30 times during the 0.3 s sleep; asking for 10
    // leaves room for a busy machine.
    auto timer = loop.addTimer(
        10ms, [&] { ++ticks; }, 10ms);
    auto pending = conn->callAsync(kEcho, *kEcho.find("sleep:"), {0.3},
                                   [&](Connection::Reply r) { answered = r.value == Value(true); });
    ASSERT_TRUE(loop.runUntil([&] { return answered; }, 5000ms));
    // A blocking call would have let the timer fire at most once in those 300 ms.
    EXPECT_GE(ticks, 10);
}

TEST(AsyncCalls, DroppingTheHandleCancelsAndClosingTheConnectionFails) {
    zelmor_test::PrivateBus bus;
    ServiceThread svc("ZelmorTestEcho", nullptr);
    RunLoop loop;
    auto conn = Connection::connect(loop, "ZelmorTestEcho", {}, nullptr);
    ASSERT_TRUE(conn);
    int cancelledRuns = 0;
    std::optional<Connection::Reply> closed, later;
    {
        // The handle goes at the end of this block, before the loop has run, so the handler must
        // never be called.
        auto dropped = conn->callAsync(kEcho, *kEcho.find("echo:"), {1},
                                       [&](Connection::Reply) { ++cancelledRuns; });
    }
    // The 0.2 s sleep keeps this call unanswered while the connection is closed beneath it. Its
    // handle is still held, so the handler must run, with an error in place of the service's true.
    auto onClosed = conn->callAsync(kEcho, *kEcho.find("sleep:"), {0.2},
                                    [&](Connection::Reply r) { closed = std::move(r); });
    conn.reset();
    ASSERT_TRUE(loop.runUntil([&] { return closed.has_value(); }, 5000ms));
    ASSERT_TRUE(closed->exception);
    EXPECT_EQ(closed->exception->name(), errors::kConnectionDied);
    // A later call on a fresh connection is answered, and still nothing of the dropped one.
    auto again = Connection::connect(loop, "ZelmorTestEcho", {}, nullptr);
    ASSERT_TRUE(again);
    auto onLater = again->callAsync(kEcho, *kEcho.find("echo:"), {2},
                                    [&](Connection::Reply r) { later = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return later.has_value(); }, 5000ms));
    EXPECT_EQ(later->value, Value(2));
    EXPECT_EQ(cancelledRuns, 0);
}
