// A burst of lookups and scans while the service is momentarily busy (stopped, as a
// loaded machine may stop it): more calls than the bus lets one connection wait for.
// Each request must get the service's own verdict once it answers, never the nil of a
// refused call.
#include <signal.h>

#include <chrono>
#include <vector>

#include "broker_fixture.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/protocol/QOVLYRProtocol.h"
#include "webd/protocol/QOVScanProtocol.h"

using namespace foundation;

namespace {

constexpr int kRequests = 200;
// Far beyond what the burst needs: what is tested is that no answer is lost, not time.
constexpr auto kLongTimeout = std::chrono::seconds(30);

}  // namespace

TEST_F(BrokerTest, ABurstPastTheBussLimitWhileTheServiceIsBusyGetsEveryVerdict) {
    auto reputation = startReputationDaemon("blocked.example block Trojan.Burst 1f\n");
    auto scanner = startScanServer("threat Burst-Test FLAGGED-BODY\n");
    QOVFilterRequestBroker broker(RunLoop::current(), kLongTimeout);
    // Connected before the burst, as a running daemon's clients are.
    ASSERT_TRUE(broker.urlAnalyzer().rootProxy());
    ASSERT_TRUE(broker.contentScanner().rootProxy());
    struct Case {
        const char* name;
        pid_t service;
        bool scan;
    };
    const Case cases[] = {{"lookups", reputation->pid(), false}, {"scans", scanner->pid(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kill(c.service, SIGSTOP), 0);
        auto requester = std::make_shared<RecordingRequester>();
        for (int i = 0; i < kRequests; ++i) {
            std::string n = std::to_string(i);
            auto token =
                c.scan
                    ? broker.requestWebContentScan(
                          scanOf("..FLAGGED-BODY.." + n, "http://a.example/" + n), requester)
                    : broker.requestLYRLookup(lookupOf("http://blocked.example/" + n), requester);
            ASSERT_TRUE(token);
        }
        ZelmorDistantObject& client =
            c.scan ? static_cast<ZelmorDistantObject&>(broker.contentScanner())
                   : broker.urlAnalyzer();
        ASSERT_TRUE(client.connection());
        // The bus has had every call sent so far before the service runs again.
        ASSERT_TRUE(zelmor_test::routedByDaemon(client.connection()->bus()));
        ASSERT_EQ(kill(c.service, SIGCONT), 0);
        ASSERT_TRUE(RunLoop::current().runUntil(
            [&] { return requester->answers.size() == size_t{kRequests}; },
            std::chrono::seconds(25)));
        int verdicts = 0;
        for (const auto& a : requester->answers) {
            const Value& r = a.result;
            if (c.scan ? r[kScanResultKey] == Value(kScanResultThreatFound)
                       : r[kLyrRiskLevelKey] == Value(kLyrRiskLevelHigh))
                ++verdicts;
        }
        EXPECT_EQ(verdicts, kRequests) << "requests answered without the service's verdict";
        EXPECT_EQ(broker.pendingCount(), 0u);
    }
}

TEST_F(BrokerTest, WhileTooManyCallsWaitTheBrokerIsSaturatedAndSaysWhenItIsNoLonger) {
    auto reputation = startReputationDaemon("blocked.example block Trojan.Burst 1f\n");
    QOVFilterRequestBroker broker(RunLoop::current(), kLongTimeout);
    ASSERT_TRUE(broker.urlAnalyzer().rootProxy());
    std::vector<bool> told;
    broker.setSaturationObserver([&](bool now) { told.push_back(now); });
    ASSERT_EQ(kill(reputation->pid(), SIGSTOP), 0);
    auto requester = std::make_shared<RecordingRequester>();
    const int requests = static_cast<int>(QOVFilterRequestBroker::kMaxWaitingCalls) + 100;
    for (int i = 0; i < requests; ++i) {
        ASSERT_TRUE(broker.requestLYRLookup(lookupOf("http://blocked.example/" + std::to_string(i)),
                                            requester));
    }
    EXPECT_TRUE(broker.saturated());
    EXPECT_EQ(told, std::vector<bool>{true});
    ASSERT_EQ(kill(reputation->pid(), SIGCONT), 0);
    ASSERT_TRUE(RunLoop::current().runUntil(
        [&] { return requester->answers.size() == size_t(requests); }, std::chrono::seconds(25)));
    EXPECT_FALSE(broker.saturated());
    // Fetches join the queue as starts leave it, so it may cross the bound again on
    // its way down; the last word is that it is no longer saturated.
    ASSERT_GE(told.size(), 2u);
    EXPECT_FALSE(told.back());
    for (const auto& a : requester->answers)
        EXPECT_EQ(a.result[kLyrRiskLevelKey], Value(kLyrRiskLevelHigh));
}
