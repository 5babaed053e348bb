/*
 * Checks asynchronous calls from the client's side: invokeAsync returns before any handler has
 * run, and replies arrive while the test thread's run loop turns. The tests start their calls, run
 * the loop until the handlers have filled local variables, then check values, exceptions and the
 * connection count. The first and last talk to a settings server process, the middle one to a
 * service thread whose handler always throws.
 */
#include <chrono>
#include <optional>

#include "ipc_fixture.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/SettingsServerProcess.h"

using namespace foundation;
using namespace std::chrono_literals;
using zelmor_test::SettingsServerProcess;
using Reply = ZelmorDistantObject::Reply;

namespace {

const char* kCommon = kCommonSettingsDomain.serviceName;

}  // namespace

TEST_F(IpcTest, AsyncInvocationsAnswerFromTheLoopAndShareTheProxy) {
    SettingsServerProcess server(store(), {kCommon});
    KORGlobalSettingsClient client(kCommon, nullptr);
    client.setInteger(42, "answer", "test");
    // Taken after setInteger has already used the client's connection, so the equal count further
    // down shows that both asynchronous calls shared it.
    uint64_t made = dobj::Connection::connectionsMade();
    std::vector<Reply> got;
    auto keep = [&](Reply r) { got.push_back(std::move(r)); };
    client.invokeAsync("integerForKey:", {"answer"}, keep);
    client.invokeAsync("stringForKey:", {"answer"}, keep);
    EXPECT_TRUE(got.empty()) << "a handler ran inside invokeAsync";
    ASSERT_TRUE(spin([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].value, Value(42));
    EXPECT_EQ(got[1].value, Value());  // not a string
    EXPECT_FALSE(got[0].exception || got[1].exception);
    EXPECT_EQ(dobj::Connection::connectionsMade(), made);
    // An unknown selector throws from the call itself instead of reaching the handler as a Reply
    // with an exception.
    EXPECT_THROW(client.invokeAsync("noSuchSelector:", {}, keep), UnrecognizedSelector);

    // No one serving the name: nil without an exception, as invoke() answers.
    KORGlobalSettingsClient nobody("com.zelmor.NobodyServesThis", nullptr);
    std::optional<Reply> none;
    nobody.invokeAsync("integerForKey:", {"k"}, [&](Reply r) { none = std::move(r); });
    ASSERT_TRUE(spin([&] { return none.has_value(); }));
    EXPECT_EQ(none->value, Value());
    EXPECT_FALSE(none->exception);
    EXPECT_FALSE(nobody.recentException());
}

TEST_F(IpcTest, AsyncRetryPausesOnTheLoopAndRecordsOnlyTheLastFailure) {
    std::atomic<int> calls{0};
    ThreadService svc("ZelmorTestFailing", korGlobalSettingsProtocol(), alwaysFailing(calls));
    ZelmorDistantObject retrying("ZelmorTestFailing", kKORGlobalSettingsProtocol, "", true);
    std::optional<Reply> got;
    int ticks = 0;
    // A tick every 50 ms over at least 2000 ms makes about 40; asking for 30 leaves slack for a
    // busy machine.
    auto timer = RunLoop::current().addTimer(
        50ms, [&] { ++ticks; }, 50ms);
    auto start = std::chrono::steady_clock::now();
    retrying.invokeAsync("integerForKey:", {"k"}, [&](Reply r) { got = std::move(r); });
    // The pauses alone take two seconds or more, so this wait gets a wider limit than the five
    // seconds of spin().
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return got.has_value(); }, 10000ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, 5);
    EXPECT_GE(took, 2000ms);
    // The four pauses did not hold the loop: the timer kept firing.
    EXPECT_GE(ticks, 30);
    ASSERT_TRUE(got->exception);
    EXPECT_EQ(got->exception->name(), "com.zelmor.test.AlwaysFails");
    ASSERT_TRUE(retrying.recentException());
    EXPECT_EQ(retrying.recentException()->name(), "com.zelmor.test.AlwaysFails");
    auto lines = logLines("An exception was encountered while messaging the server");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find("Retrying: 5 attempt(s)"), std::string::npos);
}

TEST_F(IpcTest, AsyncInvocationsEndWithTheirObjectOrTheirCancel) {
    SettingsServerProcess server(store(), {kCommon});
    int runs = 0;
    auto client = std::make_unique<KORGlobalSettingsClient>(kCommon, nullptr);
    client->invokeAsync("integerForKey:", {"k"}, [&](Reply) { ++runs; });
    auto cancelled = client->invokeAsync("integerForKey:", {"k"}, [&](Reply) { ++runs; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    // Destroys the object while its first call is still unanswered; that handler must not run
    // either.
    client.reset();
    // Without persistence each invocation has a connection of its own; both answer.
    KORGlobalSettingsClient fresh(kCommon, nullptr);
    fresh.setPersistConnection(false);
    uint64_t made = dobj::Connection::connectionsMade();
    int answered = 0;
    // Adds 1 only for a reply without an exception, so a failed call leaves the count short of 2
    // and the spin times out.
    fresh.invokeAsync("integerForKey:", {"k"}, [&](Reply r) { answered += !r.exception; });
    fresh.invokeAsync("integerForKey:", {"k"}, [&](Reply r) { answered += !r.exception; });
    ASSERT_TRUE(spin([&] { return answered == 2; }));
    EXPECT_EQ(dobj::Connection::connectionsMade(), made + 2);
    EXPECT_FALSE(fresh.connection());
    // Checked last, because the spin above gave a late reply its chance to run a handler.
    EXPECT_EQ(runs, 0);
}
