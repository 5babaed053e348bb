// A local user without privileges posts the broker's result notices, large ones and
// small ones by the ten thousand, while scans and lookups go on: the loop the broker
// shares with the block-event service and every proxy keeps its pace, and every verdict
// stays what the services said (a missing one would pass as clean).
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "foundation/core/LivenessToken.h"
#include "support/HostilePeer.h"
#include "support/LoopStall.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/protocol/QOVLYRProtocol.h"
#include "webd/protocol/QOVScanProtocol.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInfectedBody = "..X5O!P%@AP..";
constexpr const char* kBlockedURL = "http://blocked.example/";

// Keeps one infected scan and one blocked lookup under way at all times, each started
// as soon as the one before it is answered, and checks every answer.
class Traffic {
  public:
    explicit Traffic(QOVFilterRequestBroker& broker) : broker_(broker) {}

    void start() {
        scan();
        lookup();
    }
    int answered() const { return answered_; }
    const std::vector<std::string>& wrong() const { return wrong_; }

  private:
    // Hands each answer back to the traffic, which then asks again.
    class Requester : public webd::QOVFilterRequestBrokerDelegateProtocol {
      public:
        explicit Requester(Traffic& t) : traffic_(t) {}
        void filterRequestBrokerDidReceiveScanResult(webd::FilterRequestBroker&,
                                                     const Value& result,
                                                     const std::string&) override {
            traffic_.scanned(result);
        }
        void filterRequestBrokerDidReceiveLYRResult(webd::FilterRequestBroker&, const Value& result,
                                                    const std::string&) override {
            traffic_.looked(result);
        }

      private:
        Traffic& traffic_;
    };

    void scan() {
        if (!broker_.requestWebContentScan(scanOf(kInfectedBody, "http://a.example/file"),
                                           std::make_shared<Requester>(*this)))
            wrong_.push_back("a scan was refused");
    }
    void lookup() {
        if (!broker_.requestLYRLookup(lookupOf(kBlockedURL), std::make_shared<Requester>(*this)))
            wrong_.push_back("a lookup was refused");
    }
    void scanned(const Value& result) {
        ++answered_;
        if (result !=
            Value(Dictionary{{kScanResultKey, int64_t{4}}, {kScanThreatKey, "EICAR-Test"}}))
            wrong_.push_back("scan: " + result.description());
        again(&Traffic::scan);
    }
    void looked(const Value& result) {
        ++answered_;
        if (result[kLyrThreatNameKey] != Value("Trojan.Test"))
            wrong_.push_back("lookup: " + result.description());
        again(&Traffic::lookup);
    }

    // On the next pass, unless the traffic has gone by then.
    void again(void (Traffic::*ask)()) {
        RunLoop::current().defer([ask, self = self_.watch()] {
            if (Traffic* traffic = self.get()) (traffic->*ask)();
        });
    }

    QOVFilterRequestBroker& broker_;
    foundation::LivenessToken<Traffic> self_{this};
    int answered_ = 0;
    std::vector<std::string> wrong_;
};

// Runs the loop until `answers` more answers have come, or `limit` passes.
bool runForAnswers(const Traffic& traffic, int answers, std::chrono::milliseconds limit) {
    int until = traffic.answered() + answers;
    return RunLoop::current().runUntil([&] { return traffic.answered() >= until; }, limit);
}

}  // namespace

TEST_F(BrokerTest, ForgedResultNoticesNeitherStallTheLoopNorChangeVerdicts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as nobody";
    ASSERT_TRUE(zelmor_test::letAnybodyReach(*bus_));
    // Each lookup is answered after 200 ms, so one is always under way.
    auto daemon = startReputationDaemon("blocked.example block Trojan.Test 1f delay=200\n");
    auto server = startScanServer("threat EICAR-Test X5O!P%@AP\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    Traffic traffic(broker);
    traffic.start();
    ASSERT_TRUE(runForAnswers(traffic, 4, 10000ms));

    // The quiet window: the same traffic, nobody forging, for two hundred ticks.
    zelmor_test::LoopStallMeter meter(RunLoop::current(), 10ms);
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return meter.ticks() >= 200; }, 20000ms));
    double quietMs = meter.worstMs();
    std::string quiet = meter.summary();

    zelmor_test::resetPeakRss();
    double rssBefore = zelmor_test::peakRssMb();
    meter.restart();
    const std::string scanName = kScanResultsNotification, lookupName = kLYRResponseNotification;
    zelmor_test::Peer forger(true, [&] {
        auto bus = zelmor_test::rawBus();
        if (!bus) return 1;
        // Three large notices, then a flood of small ones, as each service would post.
        for (int i = 0; i < 3; ++i) {
            bool scanNotice = i % 2 == 0;
            if (!zelmor_test::postLargeNotice(
                    bus.get(), scanNotice ? scanName : lookupName,
                    scanNotice ? "com.zelmor.scanserver" : kLYRNotificationSender,
                    {{scanNotice ? kScanIdKey : kLyrJobIdKey, "forged-" + std::to_string(i)}},
                    zelmor_test::kLargeNoticeBytes))
                return 2;
        }
        RunLoop loop;
        dobj::NotificationCenter center(loop);
        for (int i = 0; i < 25000; ++i) {
            center.post(scanName, "com.zelmor.scanserver",
                        {{kScanIdKey, "Scan-" + std::to_string(i)}});
            center.post(lookupName, kLYRNotificationSender, {{kLyrJobIdKey, std::to_string(i)}});
        }
        return zelmor_test::routedByDaemon(bus.get()) ? 0 : 3;
    });
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return !forger.running(); }, 120000ms));
    ASSERT_EQ(forger.wait(), 0) << "100: no privilege drop; 2, 3: not sent";
    // The services' notices of these answers came behind everything the forger sent.
    ASSERT_TRUE(runForAnswers(traffic, 4, 20000ms));
    double forgedMs = meter.worstMs();
    double rssPeak = zelmor_test::peakRssMb();

    std::cout << "a 10 ms timer on the broker's loop, quiet: " << quiet
              << "; under 3 forged notices of " << zelmor_test::kLargeNoticeBytes
              << " bytes and 50000 small ones: " << meter.summary() << "; peak RSS " << rssPeak
              << " MiB (" << rssBefore << " MiB before); " << traffic.answered() << " answers\n";
    EXPECT_TRUE(traffic.wrong().empty())
        << traffic.wrong().size() << " wrong, first: " << traffic.wrong().front();
    // Reading one such notice into values took the loop seconds.
    EXPECT_LT(forgedMs, 5 * quietMs + 500);
}
