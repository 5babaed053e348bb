// Another local user posts the deployer's notices to the installer window: large start
// notices and floods of update notices. They cost the window's thread nothing it would
// notice and the root deployer no question; the deployer's own updates, however many,
// ask for its state once per pass of the window's loop.
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "InstallerWindowFixture.h"
#include "installer/QOVInstallationStatusProtocol.h"
#include "support/HostilePeer.h"
#include "support/LoopStall.h"

using namespace foundation;

namespace {

constexpr const char* kFakeDeployer = "com.zelmor.test.FakeDeployer";

// A deployer of the test's own, in the middle of installing, counting the questions it
// is asked.
class CountingDeployer {
  public:
    CountingDeployer()
        : service_(kFakeDeployer, qovInstallationStatusProtocol(),
                   [this](const dobj::Selector& sel, const Array&, const dobj::ChildConnection&) {
                       if (sel.name == qov_status::kGetProgress) {
                           ++progressCalls;
                           return Value(int64_t{50});
                       }
                       if (sel.name == qov_status::kGetCurrentState) ++stateCalls;
                       return Value(int64_t{kInstallerStateInstalling});
                   }) {}

    void post(const char* name, const Dictionary& userInfo = {}) {
        service_.post(name, kStandinFolder.toStdString(), userInfo);
    }
    void announce() {
        post(kQOVInstallationStatusServiceStartedNotification,
             {{kQOVInstallationStatusServiceName, kFakeDeployer}});
    }
    // State questions the 1 s poll did not ask: each poll asks for the progress once
    // and for the state once.
    int unpolledStateCalls() const { return stateCalls - progressCalls; }

    std::atomic<int> stateCalls{0}, progressCalls{0};

  private:
    ThreadService service_;
};

}  // namespace

TEST_F(InstallerWindowTest, UpdateNoticesFromOthersAskNothingAndABurstAsksOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as nobody";
    ASSERT_TRUE(zelmor_test::letAnybodyReach(*bus_));
    CountingDeployer deployer;
    makeInstaller();
    deployer.announce();
    ASSERT_TRUE(waitFor([&] { return text("progressTextField") == "Installing..."; }));

    // Another user's flood, with the window's folder as its object.
    const int before = deployer.unpolledStateCalls();
    const std::string object = kStandinFolder.toStdString();
    zelmor_test::Peer forger(true, [&] {
        auto bus = zelmor_test::rawBus();
        if (!bus) return 1;
        for (int i = 0; i < 20000; ++i)
            dobj::postNotification(bus.get(), kQOVInstallationStatusUpdatedNotification, object,
                                   {});
        return zelmor_test::routedByDaemon(bus.get()) ? 0 : 2;
    });
    ASSERT_TRUE(waitFor([&] { return !forger.running(); }, 60000));
    ASSERT_EQ(forger.wait(), 0) << "100: no privilege drop";
    // The deployer's own notice comes behind all of them; it asks once.
    size_t traced = logLines("handleRollsetterUpdateNotification:").size();
    deployer.post(kQOVInstallationStatusUpdatedNotification);
    ASSERT_TRUE(waitFor([&] { return deployer.unpolledStateCalls() > before; }));
    int forgedCalls = deployer.unpolledStateCalls() - before - 1;
    EXPECT_EQ(logLines("handleRollsetterUpdateNotification:").size(), traced + 1);

    // The deployer's own burst, all of it waiting when the window next looks.
    const int kBurst = 1000;
    const int burstBefore = deployer.unpolledStateCalls();
    for (int i = 0; i < kBurst; ++i) deployer.post(kQOVInstallationStatusUpdatedNotification);
    ASSERT_TRUE(waitFor([&] {
        return logLines("handleRollsetterUpdateNotification:").size() >= traced + 1 + kBurst;
    }));
    // The question they leave is asked at once: two polls later it has been.
    const int polls = deployer.progressCalls;
    ASSERT_TRUE(waitFor([&] { return deployer.progressCalls > polls + 1; }));
    int burstCalls = deployer.unpolledStateCalls() - burstBefore;

    std::cout << "deployer state questions caused by 20000 forged update notices: " << forgedCalls
              << "; by a burst of " << kBurst << " of its own: " << burstCalls << "\n";
    EXPECT_EQ(forgedCalls, 0);
    EXPECT_GE(burstCalls, 1);
    // One question per pass of the window's loop; a pass takes in many notices.
    EXPECT_LE(burstCalls, kBurst / 10);
    EXPECT_EQ(text("progressTextField"), "Installing...");
}

// On the system bus the product's policy keeps another user's notices from the window
// altogether: a start notice names its service only in its body, so the window could
// drop one only after its bus library had read it whole (under the sanitizer's realloc,
// tens of seconds for each of these).
TEST_F(InstallerWindowTest, LargeForgedStartNoticesNeverReachTheWindow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
    bus_.reset();  // its address goes with it, before the next one's is set
    bus_ = std::make_unique<zelmor_test::PrivateBus>(zelmor_test::kProductPolicyBus);
    ASSERT_TRUE(zelmor_test::letAnybodyReach(*bus_));
    CountingDeployer deployer;
    makeInstaller();
    zelmor_test::LoopStallMeter meter(RunLoop::current(), std::chrono::milliseconds(10));
    // The quiet window: a hundred ticks of the window's loop.
    ASSERT_TRUE(waitFor([&] { return meter.ticks() >= 100; }));
    double quietMs = meter.worstMs();
    std::string quiet = meter.summary();

    zelmor_test::resetPeakRss();
    double rssBefore = zelmor_test::peakRssMb();
    meter.restart();
    const std::string object = kStandinFolder.toStdString();
    zelmor_test::Peer forger(true, [&] {
        auto bus = zelmor_test::rawBus();
        if (!bus) return 1;
        for (int i = 0; i < 3; ++i)
            if (!zelmor_test::postLargeNotice(
                    bus.get(), kQOVInstallationStatusServiceStartedNotification, object,
                    {{kQOVInstallationStatusServiceName, kFakeDeployer}},
                    zelmor_test::kLargeNoticeBytes))
                return 2;
        return zelmor_test::routedByDaemon(bus.get()) ? 0 : 3;
    });
    ASSERT_TRUE(waitFor([&] { return !forger.running(); }, 120000));
    ASSERT_EQ(forger.wait(), 0) << "100: no privilege drop; 2, 3: not sent";
    // The deployer's own start notice comes behind them and is taken.
    deployer.announce();
    ASSERT_TRUE(waitFor([&] { return delegate_->connected(); }, 60000));
    double forgedMs = meter.worstMs();
    double rssPeak = zelmor_test::peakRssMb();

    std::cout << "a 10 ms timer on the window's loop, quiet: " << quiet
              << "; under 3 forged start notices of " << zelmor_test::kLargeNoticeBytes
              << " bytes: " << meter.summary() << "; peak RSS " << rssPeak << " MiB (" << rssBefore
              << " MiB before)\n";
    // Nothing of them reached the window.
    EXPECT_TRUE(logLines("Ignored a deployer start notification").empty());
    EXPECT_EQ(logLines("handleRollsetterStartNotification:").size(), 1u);
    // Reading one of them into values kept the window's thread for seconds.
    EXPECT_LT(forgedMs, 5 * quietMs + 500);
    EXPECT_EQ(delegate_->rollsetterServiceName(), kFakeDeployer);
}
