// What the broker tests share: the service-client fixture (private bus, root prefix,
// log capture), stand-ins started from rules written by the test, and a requester that
// records what the broker hands it.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "services/ipc/ipc_fixture.h"
#include "support/StandinProcess.h"
#include "webd/FilterRequestBroker.h"

class BrokerTest : public IpcTest {
  protected:
    // Writes `text` to a file of the test's directory and answers its path.
    std::string file(const std::string& name, const std::string& text) const {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::unique_ptr<zelmor_test::StandinProcess> startReputationDaemon(const std::string& rules) {
        return std::make_unique<zelmor_test::StandinProcess>(
            zelmor_test::standinPath("reputation-daemon/reputation-daemon"),
            std::vector<std::string>{"--rules", file("rules", rules), "--log", lookupLog()});
    }
    std::unique_ptr<zelmor_test::StandinProcess> startScanServer(const std::string& patterns) {
        return std::make_unique<zelmor_test::StandinProcess>(
            zelmor_test::standinPath("scan-server/scan-server"),
            std::vector<std::string>{"--patterns", file("patterns", patterns)});
    }
    std::string lookupLog() const { return dir_ + "/lookups"; }

    // Runs the loop until `done`, which looks at something another process writes (a
    // file): a short repeating timer makes the loop look again while nothing else
    // happens on it.
    static bool spinWatching(const std::function<bool()>& done) {
        auto& loop = foundation::RunLoop::current();
        auto tick = loop.addTimer(
            std::chrono::milliseconds(5), [] {}, std::chrono::milliseconds(5));
        return spin(done);
    }
};

// A URL lookup's and a content scan's request information, as the proxies give them.
inline foundation::Dictionary lookupOf(const std::string& url) {
    return {{webd::kFilterRequestInfoQueryType, int64_t{1}},
            {webd::kFilterRequestInfoDestination, url}};
}
inline foundation::Dictionary scanOf(const std::string& body, const std::string& url) {
    return {{webd::kFilterRequestInfoScanData, foundation::Data(body.begin(), body.end())},
            {webd::kFilterRequestInfoScanURLString, url}};
}

// Records each answer, with the monotonic time it came.
class RecordingRequester : public webd::QOVFilterRequestBrokerDelegateProtocol {
  public:
    struct Answer {
        bool scan;
        foundation::Value result;
        std::string token;
        foundation::RunLoop::Usec at;
    };
    void filterRequestBrokerDidReceiveScanResult(webd::FilterRequestBroker&,
                                                 const foundation::Value& result,
                                                 const std::string& token) override {
        answers.push_back({true, result, token, now()});
    }
    void filterRequestBrokerDidReceiveLYRResult(webd::FilterRequestBroker&,
                                                const foundation::Value& result,
                                                const std::string& token) override {
        answers.push_back({false, result, token, now()});
    }
    static foundation::RunLoop::Usec now() {
        return foundation::RunLoop::now(foundation::RunLoop::Clock::Monotonic);
    }
    std::vector<Answer> answers;
};
