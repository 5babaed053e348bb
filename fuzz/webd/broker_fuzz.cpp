// The request broker's handling of what its services send back, without a bus: the
// input is a script of registrations (lookup and scan tokens, as the services name
// them), content scans asked for, finished-work notices with any userInfo (read by
// the clients as the bus hands them over), hand-backs, deregistrations, pulses and
// turns of the loop. With no bus to reach, every start and fetch fails, as a service
// that is not there does; the broker's own bookkeeping is what is under test.
//
// Besides "no crash", the target checks the broker's promises to its requesters:
// - no answer comes from inside a call to the broker, only from its loop;
// - a lookup is not started without a reputation daemon (no token);
// - every registration is answered at most once, with its own token and kind, and
//   never with a result the services did not give;
// - once every token still waiting is handed back and the loop has run, nothing
//   waits, no pulse runs, and every registration is answered unless it was
//   deregistered.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/FuzzInput.h"
#include "common/QuietLog.h"
#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/protocol/QOVLYRProtocol.h"
#include "webd/protocol/QOVScanProtocol.h"

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using fuzz::FuzzInput;

namespace {

constexpr size_t kMaxSteps = 200;

constexpr auto kScan = FilterRequestClientType::ContentScan;
constexpr auto kLookup = FilterRequestClientType::ReputationLookup;

size_t gAnswers = 0;  // every answer of the run, for the "not from inside" check

struct Requester : webd::QOVFilterRequestBrokerDelegateProtocol {
    std::string token;
    bool scan = false;
    bool deregistered = false;
    size_t answers = 0;

    void answered(const Value& result, const std::string& t, bool isScan) {
        ++answers;
        ++gAnswers;
        if (answers > 1 || t != token || isScan != scan || !result.isNil()) {
            std::fprintf(stderr, "registration of %s answered wrongly (%zu, %s, %s)\n",
                         token.c_str(), answers, t.c_str(), isScan ? "scan" : "lookup");
            abort();
        }
    }
    void filterRequestBrokerDidReceiveScanResult(webd::FilterRequestBroker&, const Value& result,
                                                 const std::string& t) override {
        answered(result, t, true);
    }
    void filterRequestBrokerDidReceiveLYRResult(webd::FilterRequestBroker&, const Value& result,
                                                const std::string& t) override {
        answered(result, t, false);
    }
};

void settle(foundation::RunLoop& loop) {
    for (int i = 0; i < 1000 && loop.runOnce(std::chrono::milliseconds(0)); ++i) {
    }
}

// Hands back what waits under `token`, as its time-out does: with the kind of its
// latest registration, the only one of that token that can still be waiting.
void handBack(QOVFilterRequestBroker& broker,
              const std::vector<std::shared_ptr<Requester>>& requesters, const std::string& token) {
    for (auto r = requesters.rbegin(); r != requesters.rend(); ++r)
        if ((*r)->token == token) {
            broker.handleFilterRequestClientType((*r)->scan ? kScan : kLookup, token);
            return;
        }
}

// A token as a service names it: one of a few, so that notices meet registrations.
std::string poolToken(FuzzInput& in, const std::vector<std::string>& scans) {
    uint8_t pick = in.byte();
    if ((pick & 0x80) && !scans.empty()) return scans[pick % scans.size()];
    return "Job-" + std::to_string(pick % 6);
}

Value anyValue(FuzzInput& in, const std::string& token) {
    switch (in.byte() % 6) {
        case 0:
            return Value(token);
        case 1:
            return Value(static_cast<int64_t>(in.byte()));
        case 2:
            return Value(std::string(in.piece(16)));
        case 3:
            return Value(Data{1, 2, 3});
        case 4:
            return Value();
        default:
            return Value(token);
    }
}

// A notice's userInfo: the identifying key (or a near miss) and a few others.
Dictionary userInfo(FuzzInput& in, const char* key, const std::string& token) {
    Dictionary d;
    static const char* const kOthers[] = {"LyrRiskLevel", "ScanResult", "", "ScanID"};
    if (in.byte() % 8 != 0) d[key] = anyValue(in, token);
    for (size_t n = in.below(3); n > 0; --n) d[kOthers[in.below(4)]] = anyValue(in, token);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        // No bus at all: every start and fetch fails as for a service that is gone.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelmor-fuzz-bus", 1);
        fuzz::quietLog();
        return true;
    }();
    (void)once;
    static foundation::RunLoop& loop = foundation::RunLoop::current();
    FuzzInput in(data, size);
    gAnswers = 0;
    std::vector<std::shared_ptr<Requester>> requesters;
    std::vector<std::string> scans;  // tokens the broker gave for content scans
    {
        auto timeout =
            in.flag() ? std::chrono::microseconds(0) : QOVFilterRequestBroker::kRequestTimeout;
        QOVFilterRequestBroker broker(loop, timeout);
        auto add = [&](const std::string& token, bool scan) {
            auto r = std::make_shared<Requester>();
            r->token = token;
            r->scan = scan;
            requesters.push_back(r);
            return r;
        };
        for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
            size_t before = gAnswers;
            uint8_t op = in.byte();
            switch (op % 10) {
                case 0:
                case 1: {
                    // A job a service names: never one of the broker's own scan tokens,
                    // which nobody else knows until the broker hands them out.
                    bool scan = op % 10 == 1;
                    std::string token = poolToken(in, {});
                    // A token still waiting is handed back to its old requester first.
                    broker.registerRequest(add(token, scan), token,
                                           scan ? FilterRequestClientType::ContentScan
                                                : FilterRequestClientType::ReputationLookup);
                    break;
                }
                case 2: {
                    std::string_view body = in.piece(64);
                    Dictionary info{
                        {webd::kFilterRequestInfoScanData, Value(Data(body.begin(), body.end()))},
                        {webd::kFilterRequestInfoScanURLString, Value("http://www.example.test/")}};
                    auto r = std::make_shared<Requester>();
                    r->scan = true;
                    auto token = broker.requestWebContentScan(info, r);
                    if (token) {
                        r->token = *token;
                        requesters.push_back(r);
                        scans.push_back(*token);
                    }
                    break;
                }
                case 3: {
                    Dictionary info{
                        {webd::kFilterRequestInfoQueryType, Value(int64_t{1})},
                        {webd::kFilterRequestInfoDestination, Value("http://www.example.test/")}};
                    if (broker.requestLYRLookup(info, std::make_shared<Requester>())) {
                        std::fprintf(stderr, "a lookup started with no reputation daemon\n");
                        abort();
                    }
                    break;
                }
                case 4: {
                    foundation::dobj::Notification n;
                    n.name = kLYRResponseNotification;
                    n.object = kLYRNotificationSender;
                    n.userInfo = userInfo(in, kLyrJobIdKey, poolToken(in, scans));
                    broker.urlAnalyzer().handleNotification(n);
                    break;
                }
                case 5: {
                    foundation::dobj::Notification n;
                    n.name = kScanResultsNotification;
                    n.userInfo = userInfo(in, kScanIdKey, poolToken(in, scans));
                    broker.contentScanner().scanCompleted(n);
                    break;
                }
                case 6: {
                    std::string token = poolToken(in, scans);
                    broker.deregisterRequest(token);
                    for (auto& r : requesters)
                        if (r->token == token) r->deregistered = true;
                    break;
                }
                case 7: {
                    // A registration's token handed back, as its time-out or notice does.
                    if (requesters.empty()) break;
                    handBack(broker, requesters, requesters[in.below(requesters.size())]->token);
                    break;
                }
                case 8:
                    broker.handlePulseTimer();
                    break;
                default:
                    settle(loop);
                    continue;
            }
            if (gAnswers != before) {
                std::fprintf(stderr, "an answer from inside a call to the broker (op %u)\n", op);
                abort();
            }
        }
        // Everything still waiting is handed back, as its time-out would.
        std::vector<std::string> tokens;
        for (const auto& r : requesters) tokens.push_back(r->token);
        for (const auto& t : tokens) handBack(broker, requesters, t);
        settle(loop);
        if (broker.pendingCount() != 0 || broker.hasPulseTimer()) {
            std::fprintf(stderr, "%zu requests left waiting\n", broker.pendingCount());
            abort();
        }
    }
    for (auto& r : requesters)
        if (r->answers == 0 && !r->deregistered) {
            std::fprintf(stderr, "registration of %s never answered\n", r->token.c_str());
            abort();
        }
    settle(loop);
    return 0;
}
