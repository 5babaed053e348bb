#include <algorithm>
#include <chrono>
#include <fstream>

#include "broker_fixture.h"
#include "foundation/loop/NotificationCenter.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {

// Returns false if the limit passes before the condition holds. With a condition that is never
// true it simply keeps the loop turning for the given time, which the tests use to let an unwanted
// second answer show itself.
bool spinFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return RunLoop::current().runUntil(done, limit);
}

// Both times are microseconds of the same monotonic clock: a difference of 2,500,000 gives 2.5.
double secondsSince(RunLoop::Usec start, RunLoop::Usec end) {
    return static_cast<double>(end - start) / 1e6;
}

// A file that does not exist yet counts as zero lines, so a test can poll it before the service
// has written anything. A last line without its newline counts too: "a", newline, "b" gives 2.
size_t linesIn(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

constexpr auto kShortTimeout = std::chrono::microseconds(400'000);

}  // namespace

TEST_F(BrokerTest, ThePulseRunsOnlyWhileRequestsWaitAndAnAnswerComesOnce) {
    auto daemon = startReputationDaemon("* clean\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    EXPECT_FALSE(broker.hasPulseTimer());
    // The second round shows that the pulse starts again after it has once stopped for lack of
    // waiting requests.
    for (int round = 0; round < 2; ++round) {
        auto requester = std::make_shared<RecordingRequester>();
        auto token = broker.requestLYRLookup(lookupOf("http://a.example/"), requester);
        ASSERT_TRUE(token);
        EXPECT_TRUE(broker.hasPulseTimer()) << "round " << round;
        EXPECT_TRUE(requester->answers.empty()) << "answered inside the request";
        ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
        EXPECT_FALSE(broker.hasPulseTimer()) << "round " << round;
        EXPECT_EQ(requester->answers[0].token, *token);
        EXPECT_FALSE(requester->answers[0].scan);
        EXPECT_EQ(requester->answers[0].result[kLyrResultStringKey], Value("clean"));
        // An answer delivered twice would arrive in a later pass of the loop, so the loop gets
        // another 50 ms before the count is checked.
        spinFor([] { return false; }, 50ms);
        EXPECT_EQ(requester->answers.size(), 1u);
    }
    EXPECT_TRUE(logLines("handlePulseTimer: handling stale request:").empty());
}

TEST_F(BrokerTest, ARequestWithoutNoticeIsHandedBackByTheFirstPulseAfterItsTimeout) {
    auto daemon = startReputationDaemon("quiet.example block Trojan.Quiet 1f silent\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    auto requester = std::make_shared<RecordingRequester>();
    RunLoop::Usec start = RecordingRequester::now();
    auto token = broker.requestLYRLookup(lookupOf("http://quiet.example/"), requester);
    ASSERT_TRUE(token);
    // The limit lies above the 5.5 s checked below, so an answer that is somewhat late fails
    // there, with its measured time, and not here.
    ASSERT_TRUE(spinFor([&] { return !requester->answers.empty(); }, 7000ms));
    double waited = secondsSince(start, requester->answers[0].at);
    // The lower bound catches a request given up too early; the upper one leaves room for the
    // pulse, which comes some time after the time-out and not exactly at it.
    EXPECT_GE(waited, 2.5);
    EXPECT_LT(waited, 5.5);
    // Whatever the service holds by then: here its finished verdict.
    EXPECT_EQ(requester->answers[0].result[kLyrThreatNameKey], Value("Trojan.Quiet"));
    auto stale = logLines("handlePulseTimer: handling stale request:");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_NE(stale[0].find(*token), std::string::npos);
    EXPECT_FALSE(broker.hasPulseTimer());
}

TEST_F(BrokerTest, ANoticeAfterTheHandBackChangesNothing) {
    auto daemon = startReputationDaemon("late.example block Late 2 delay=1000\n");
    // The service needs 1000 ms for this job and the time-out is 400 ms, so the hand-back comes
    // while the job is unfinished and the notice follows it.
    QOVFilterRequestBroker broker(RunLoop::current(), kShortTimeout);
    int notices = 0;
    // The test's own observer tells when the late notice has really arrived; without it, an
    // unchanged answer count could just mean that the notice was still on its way.
    auto observer = dobj::NotificationCenter::current().addObserver(
        kLYRResponseNotification, [&](const dobj::Notification&) { ++notices; });
    auto requester = std::make_shared<RecordingRequester>();
    ASSERT_TRUE(broker.requestLYRLookup(lookupOf("http://late.example/"), requester));
    ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
    EXPECT_TRUE(requester->answers[0].result.isNil()) << "the job had not finished";
    ASSERT_TRUE(spin([&] { return notices == 1; }));
    // The broker may be told of the notice after the test's observer, so the loop turns a little
    // longer before the answers are counted.
    spinFor([] { return false; }, 50ms);
    EXPECT_EQ(requester->answers.size(), 1u);
    EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST_F(BrokerTest, ARequesterLivesWhileItsRequestWaitsAndIsReleasedOnceAnswered) {
    auto daemon = startReputationDaemon("* clean delay=300\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    auto requester = std::make_shared<RecordingRequester>();
    // Once the test gives up its own pointer below, only the broker's hold keeps the requester
    // alive, and the weak pointer shows when that hold ends.
    std::weak_ptr<RecordingRequester> held = requester;
    ASSERT_TRUE(broker.requestLYRLookup(lookupOf("http://closed.example/"), requester));
    requester.reset();  // as a proxy whose connection closed
    EXPECT_FALSE(held.expired());
    ASSERT_TRUE(spin([&] { return held.expired(); }));
    EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST_F(BrokerTest, RefusedAndFailedStartsAnswerNilFromTheLoopBeforeTheTimeout) {
    auto daemon = startReputationDaemon("refuse.example refuse\nraise.example raise\n");
    QOVFilterRequestBroker broker(RunLoop::current(), std::chrono::seconds(2));
    for (const char* url : {"http://refuse.example/", "http://raise.example/"}) {
        SCOPED_TRACE(url);
        auto requester = std::make_shared<RecordingRequester>();
        RunLoop::Usec start = RecordingRequester::now();
        auto token = broker.requestLYRLookup(lookupOf(url), requester);
        ASSERT_TRUE(token);
        EXPECT_TRUE(requester->answers.empty());
        ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
        EXPECT_TRUE(requester->answers[0].result.isNil());
        EXPECT_EQ(requester->answers[0].token, *token);
        // The time-out is 2 s, so an answer within 1 s came from the failed start and not from the
        // pulse.
        EXPECT_LT(secondsSince(start, requester->answers[0].at), 1.0);
    }
    EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST_F(BrokerTest, NoReputationDaemonGivesNoTokenAndNoScanServerATokenHandedBackAtTimeout) {
    QOVFilterRequestBroker broker(RunLoop::current(), kShortTimeout);
    auto requester = std::make_shared<RecordingRequester>();
    EXPECT_FALSE(broker.requestLYRLookup(lookupOf("http://a.example/"), requester));
    EXPECT_FALSE(broker.hasPulseTimer());
    RunLoop::Usec start = RecordingRequester::now();
    auto token = broker.requestWebContentScan(scanOf("body", "http://a.example/"), requester);
    ASSERT_TRUE(token);
    // Searching backwards from position 0 can match only at the start of the token, so this is a
    // prefix test.
    EXPECT_EQ(token->rfind("Scan-", 0), 0u);
    ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
    EXPECT_TRUE(requester->answers[0].scan);
    EXPECT_TRUE(requester->answers[0].result.isNil());
    EXPECT_GE(secondsSince(start, requester->answers[0].at), 0.4);
}

TEST_F(BrokerTest, ANoticePostedByAnotherSenderIsIgnored) {
    auto daemon = startReputationDaemon("slow.example block Slow 5 delay=600\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    // Posts from the test's own connection under the service's notification name and sender
    // string, for two job ids, so that a broker which matched by id alone could take one for its
    // own.
    auto forge = [] {
        for (const char* job : {"LyrJob-1", "LyrJob-2"})
            dobj::NotificationCenter::current().post(kLYRResponseNotification,
                                                     kLYRNotificationSender, {{kLyrJobIdKey, job}});
    };
    auto requester = std::make_shared<RecordingRequester>();
    ASSERT_TRUE(broker.requestLYRLookup(lookupOf("http://slow.example/"), requester));
    forge();  // before the start is answered
    // The line in the lookup log shows that the service has received the lookup. The 50 ms after
    // it give the reply time to reach the broker, so the second forgery meets a job whose start is
    // answered but which, with its 600 ms delay, is not finished.
    ASSERT_TRUE(spinWatching([&] { return linesIn(lookupLog()) == 1; }));
    spinFor([] { return false; }, 50ms);
    forge();  // and after
    ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
    // Accepting a forged notice would have fetched the unfinished job: nil, counted clean.
    EXPECT_EQ(requester->answers[0].result[kLyrThreatNameKey], Value("Slow"));
}

TEST_F(BrokerTest, ATokenRegisteredTwiceHandsTheFirstRequesterBack) {
    QOVFilterRequestBroker broker(RunLoop::current());
    auto first = std::make_shared<RecordingRequester>();
    auto second = std::make_shared<RecordingRequester>();
    // Requests are registered directly, without a service, since two starts would not give the
    // same token. The second registration takes the place of the first, so the count stays at 1,
    // and the first requester is answered from the loop instead of being forgotten.
    broker.registerRequest(first, "LyrJob-7", FilterRequestClientType::ReputationLookup);
    broker.registerRequest(second, "LyrJob-7", FilterRequestClientType::ReputationLookup);
    EXPECT_EQ(broker.pendingCount(), 1u);
    ASSERT_TRUE(spin([&] { return !first->answers.empty(); }));
    EXPECT_EQ(first->answers[0].token, "LyrJob-7");
    EXPECT_TRUE(second->answers.empty());
    EXPECT_EQ(broker.pendingCount(), 1u);
    // Removing the last waiting token by hand must stop the pulse just as an answer does.
    broker.deregisterRequest("LyrJob-7");
    EXPECT_FALSE(broker.hasPulseTimer());
}

TEST_F(BrokerTest, ANoticeBeforeTheStartsAnswerIsMatchedWhenTheAnswerComes) {
    auto daemon = startReputationDaemon("early.example block Early 7 early\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    auto requester = std::make_shared<RecordingRequester>();
    RunLoop::Usec start = RecordingRequester::now();
    ASSERT_TRUE(broker.requestLYRLookup(lookupOf("http://early.example/"), requester));
    ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
    EXPECT_EQ(requester->answers[0].result[kLyrThreatNameKey], Value("Early"));
    // With the default time-out a request is not handed back as stale before 2.5 s, as the test of
    // the silent service checks, so an answer within 2 s must come from the early notice.
    EXPECT_LT(secondsSince(start, requester->answers[0].at), 2.0) << "waited for the pulse";
    EXPECT_TRUE(logLines("handlePulseTimer: handling stale request:").empty());
}

// The same race for scans: the notice overtakes the answer to the call that started the scan. If
// the broker lost it, the requester would wait for the pulse.
TEST_F(BrokerTest, AScanResultAnnouncedBeforeTheScansAnswerIsFetchedOnceTheAnswerComes) {
    auto server = startScanServer("early Early.Content EARLY-BODY\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    auto requester = std::make_shared<RecordingRequester>();
    RunLoop::Usec start = RecordingRequester::now();
    ASSERT_TRUE(
        broker.requestWebContentScan(scanOf("..EARLY-BODY..", "http://a.example/"), requester));
    ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
    EXPECT_EQ(requester->answers[0].result["ScanResult"], Value(int64_t{4}))
        << "an infected body read as clean";
    EXPECT_EQ(requester->answers[0].result["ScanThreat"], Value("Early.Content"));
    EXPECT_LT(secondsSince(start, requester->answers[0].at), 2.0) << "waited for the pulse";
}

// How late a 1 ms repeating timer on the test's loop comes over `ticks` ticks: each
// tick's delay beyond 1 ms after the one before, as the 99th percentile and the worst.
struct Lateness {
    RunLoop::Usec p99 = 0, worst = 0;
};
Lateness measureLateness(size_t ticks) {
    // Zero means that no tick has come yet: the first tick only sets the mark, and lateness is
    // recorded from the second on.
    RunLoop::Usec last = 0;
    std::vector<RunLoop::Usec> late;
    auto timer = RunLoop::current().addTimer(
        1ms,
        [&] {
            RunLoop::Usec now = RecordingRequester::now();
            // A tick 3,500 microseconds after the last one counts as 2,500 late; one after 900
            // counts as 0, so an early tick does not offset a late one.
            if (last) late.push_back(now - last > 1000 ? now - last - 1000 : 0);
            last = now;
        },
        1ms);
    spinFor([&] { return late.size() >= ticks; }, 10000ms);
    // With no interval measured there is nothing to index below, so both figures get a value with
    // all bits set instead.
    if (late.empty()) return {~RunLoop::Usec{0}, ~RunLoop::Usec{0}};
    std::sort(late.begin(), late.end());
    // For 300 samples the index is 300 * 99 / 100 = 297, which leaves two larger values above it.
    // The multiplication has to come first, since 99 / 100 is 0 in integers.
    return {late[late.size() * 99 / 100], late.back()};
}

TEST_F(BrokerTest, WhileLookupsWaitOnAStalledServiceTheLoopStaysOnTime) {
    auto daemon = startReputationDaemon("* stall\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    // The machine's own noise (other tests run beside this one) is measured first.
    Lateness idle = measureLateness(300);
    auto requester = std::make_shared<RecordingRequester>();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            broker.requestLYRLookup(lookupOf("http://host" + std::to_string(i) + "/"), requester));
    // Measured while all hundred lookups are still waiting; the check for empty answers further
    // down confirms that none ended during the measurement.
    Lateness waiting = measureLateness(300);
    // A loop blocked on the stalled service would lose whole reply time-outs (10 s).
    EXPECT_LT(waiting.worst, 1'000'000u);
    // The margin scales with the idle figure: on a loaded machine both runs share
    // the same noise, and a fixed 5 ms alone was lost to it.
    EXPECT_LT(waiting.p99, idle.p99 * 2 + 5000) << "microseconds; idle p99 " << idle.p99;
    EXPECT_TRUE(requester->answers.empty()) << "answered before the time-out";
    // The stalled service answers none of them, so all hundred come back through the time-out,
    // each with nil, and none may stay pending.
    ASSERT_TRUE(spinFor([&] { return requester->answers.size() == 100; }, 8000ms));
    for (const auto& a : requester->answers) EXPECT_TRUE(a.result.isNil());
    EXPECT_EQ(broker.pendingCount(), 0u);
}
