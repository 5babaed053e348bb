#include "broker_fixture.h"
#include "foundation/loop/NotificationCenter.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/broker/QOVLYRClient.h"
#include "webd/broker/ZelmorScanDClient.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;
using webd::kFilterRequestInfoScanData;
using webd::kFilterRequestInfoScanURLString;

namespace {

struct JobRecorder : QOVLYRDClientProtocol {
    void lyrClientReceivedNotification(QOVLYRClient&, const std::string& job) override {
        jobs.push_back(job);
    }
    std::vector<std::string> jobs;
};

struct ScanRecorder : ZelmorScanDClientProtocol {
    void scanClientDidReceiveScanResult(ZelmorScanDClient&, const std::string& id) override {
        ids.push_back(id);
    }
    std::vector<std::string> ids;
};

}  // namespace

TEST_F(BrokerTest, ScanClientsExistForTheWebAndOnDemandPoolsOnly) {
    struct Case {
        int32_t pool;
        const char* service;  // nullptr: no client
    };
    // The numbers 2 and -1 lie directly beside the accepted pair 0 and 1, so a range check that is
    // off by one at either end fails here.
    for (const Case& c : {Case{1, "ZelmorWebScan"}, Case{0, "ZelmorOnDemandScan"}, Case{2, nullptr},
                          Case{-1, nullptr}}) {
        auto client = ZelmorScanDClient::initWithDelegate(nullptr, c.pool);
        if (!c.service) {
            EXPECT_FALSE(client) << "pool " << c.pool;
            continue;
        }
        ASSERT_TRUE(client) << "pool " << c.pool;
        EXPECT_EQ(client->remoteServerName(), c.service);
        EXPECT_EQ(client->poolType(), c.pool);
        EXPECT_EQ(client->protocolName(), "QOVScanProtocol");
    }
}

TEST_F(BrokerTest, ALookupNoticeFromAnotherSenderIsNotDelivered) {
    auto daemon = startReputationDaemon("* clean\n");
    JobRecorder delegate;
    QOVLYRClient client(&delegate);
    // The forgery carries the service's notification name and sender string, so a check of these
    // two alone would let it through; what differs is who posted it.
    dobj::NotificationCenter::current().post(kLYRResponseNotification, kLYRNotificationSender,
                                             {{kLyrJobIdKey, "forged"}});
    std::string job;
    // A reply that holds no string becomes "?", which is not empty but matches no delivered job
    // id, so the final comparison fails instead of passing by chance.
    auto call = client.startLyrQueryJobOfType(
        1, "http://a.example/", [&](ZelmorDistantObject::Reply r) { job = r.value.stringOr("?"); });
    // The daemon's own notice comes after the forgery on the same bus.
    ASSERT_TRUE(spin([&] { return !delegate.jobs.empty(); }));
    ASSERT_FALSE(job.empty());
    // The whole list is compared: had the forgery been delivered, "forged" would stand in it
    // beside the real job id.
    EXPECT_EQ(delegate.jobs, std::vector<std::string>{job});
}

TEST_F(BrokerTest, NoticesWithoutTheirTokenAreDroppedOrLogged) {
    JobRecorder jobs;
    QOVLYRClient lyr(&jobs);
    ScanRecorder scans;
    auto scan = ZelmorScanDClient::initWithDelegate(&scans, 1);
    // The handlers are called directly, so no service or bus traffic is involved. This notice has
    // a userInfo but no scan id, and the scan client must drop it without a log line, unlike the
    // lookup client below.
    scan->scanCompleted({kScanResultsNotification, "", {{"Other", "x"}}, ":1.1"});
    EXPECT_TRUE(scans.ids.empty());
    EXPECT_TRUE(logLines("").empty()) << "dropped silently";
    lyr.handleNotification(
        {kLYRResponseNotification, kLYRNotificationSender, {{"Other", "x"}}, ""});
    EXPECT_EQ(logLines("failed to forward notification").size(), 1u);
    // An empty userInfo has its own log message, separate from the one for a userInfo that merely
    // lacks the job id.
    lyr.handleNotification({kLYRResponseNotification, kLYRNotificationSender, {}, ""});
    EXPECT_EQ(logLines("notification userInfo is nil").size(), 1u);
    // The well-formed notices come last, so the lists compared below show both that these are
    // delivered and that the dropped ones left nothing behind.
    scan->scanCompleted({kScanResultsNotification, "", {{kScanIdKey, "Scan-1"}}, ""});
    lyr.handleNotification(
        {kLYRResponseNotification, kLYRNotificationSender, {{kLyrJobIdKey, "LyrJob-1"}}, ""});
    EXPECT_EQ(scans.ids, std::vector<std::string>{"Scan-1"});
    EXPECT_EQ(jobs.jobs, std::vector<std::string>{"LyrJob-1"});
}

TEST_F(BrokerTest, ContentScansAreAnsweredByTheScanServer) {
    auto server = startScanServer("threat EICAR-Test X5O!P%@AP\nraise RAISE-ME\n");
    QOVFilterRequestBroker broker(RunLoop::current());
    struct Case {
        const char* body;
        Value result;
        bool raises;
    };
    // The raising case stands last, which lets the two cases before it expect no exception line in
    // the log.
    const Case cases[] = {
        {"clean body", Dictionary{{kScanResultKey, int64_t{0}}}, false},
        {"..X5O!P%@AP..", Dictionary{{kScanResultKey, int64_t{4}}, {kScanThreatKey, "EICAR-Test"}},
         false},
        {"..RAISE-ME..", Value(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto requester = std::make_shared<RecordingRequester>();
        std::string body = c.body;
        auto token = broker.requestWebContentScan(
            {{kFilterRequestInfoScanData, Data(body.begin(), body.end())},
             {kFilterRequestInfoScanURLString, "http://a.example/file"}},
            requester);
        ASSERT_TRUE(token);
        ASSERT_TRUE(spin([&] { return !requester->answers.empty(); }));
        EXPECT_TRUE(requester->answers[0].scan);
        EXPECT_EQ(requester->answers[0].result, c.result);
        EXPECT_EQ(logLines("Exception in sending file scans  :").size(), c.raises ? 1u : 0u);
    }
    // No answer came by way of the time-out, not even the nil one of the raising scan.
    EXPECT_TRUE(logLines("handlePulseTimer: handling stale request:").empty());
}
