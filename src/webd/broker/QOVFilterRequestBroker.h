// The one request broker of the daemon: every proxy's reputation lookups go to the
// reputation daemon and its content scans to the scan server's web pool, and each
// answer goes back to the proxy that asked, under the token the broker gave it.
//
// A request waits in the registry until the service announces that it has finished
// (the broker then fetches the result and delivers it) or until its time-out has
// passed: a pulse every 2.5 s, running only while requests wait, hands back each
// request older than 2.5 s with whatever result the service holds then (none counts
// as clean at the proxy), so a late or hung service never holds a connection.
//
// Nothing here blocks the loop: starts, scans and result fetches are asynchronous
// calls. What a requester sees:
// - no reputation daemon registered: no token (the lookup does not apply);
// - a lookup start answered nil, a start or a scan that fails: a token, then a nil
//   result from the loop;
// - no scan server registered: a token, handed back at its time-out.
// Lookup tokens are the broker's own ("Lookup-<UUID>"): the daemon's job identifier is
// only known once the start is answered, and its finished-work notice may arrive
// before that answer (it travels on another bus connection); such a notice is kept
// for the time-out and matched when the answer comes. Content-scan tokens are
// "Scan-<UUID>", which the scan server also uses.
//
// A service that is up but busy is waited for, never read as "no verdict": the
// clients keep no more calls in flight than the bus lets them and queue the rest
// (ZelmorDistantObject), and each request keeps its token, and its requester's answer
// held, while its start, scan or fetch waits in that queue. Requests still waiting at
// their time-out are handed back like any other. So that what waits stays bounded,
// the broker is saturated() while kMaxWaitingCalls or more calls wait in the queues:
// the daemon takes no new connection meanwhile, and they wait in the kernel's backlog.
//
// Requesters are kept by shared ownership from registration until their answer has
// been delivered. Main run loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/LivenessToken.h"
#include "foundation/loop/RunLoop.h"
#include "webd/FilterRequestBroker.h"
#include "webd/broker/QOVLYRClient.h"
#include "webd/broker/ZelmorScanDClient.h"

enum class FilterRequestClientType : int32_t { ContentScan = 0, ReputationLookup = 1 };

class QOVFilterRequestBroker : public webd::FilterRequestBroker,
                               public ZelmorScanDClientProtocol,
                               public QOVLYRDClientProtocol {
  public:
    using Requester = std::shared_ptr<webd::QOVFilterRequestBrokerDelegateProtocol>;

    static constexpr std::chrono::microseconds kRequestTimeout{2'500'000};
    // Calls queued behind those in flight, over both services, from which on the
    // broker is saturated: about a second of the reputation service's work, well
    // within the time-out.
    static constexpr size_t kMaxWaitingCalls = 512;

    // The process-wide broker on the calling thread's loop, made on first use and
    // never destroyed.
    static QOVFilterRequestBroker& sharedFilterRequestBroker();

    // Tests make brokers of their own; the pulse interval is also the time-out.
    explicit QOVFilterRequestBroker(foundation::RunLoop& loop,
                                    std::chrono::microseconds timeout = kRequestTimeout);
    ~QOVFilterRequestBroker() override;
    QOVFilterRequestBroker(const QOVFilterRequestBroker&) = delete;
    QOVFilterRequestBroker& operator=(const QOVFilterRequestBroker&) = delete;

    std::optional<std::string> requestWebContentScan(const foundation::Dictionary& info,
                                                     Requester sender) override;
    std::optional<std::string> requestLYRLookup(const foundation::Dictionary& info,
                                                Requester sender) override;

    // Puts `sender` in the registry under `token` (nothing for a null sender). A token
    // still pending is handed back to its old requester first, as at its time-out.
    void registerRequest(Requester sender, const std::string& token, FilterRequestClientType type);
    void deregisterRequest(const std::string& token);
    // Fetches the result of a pending token and delivers it; unknown tokens are ignored.
    void handleFilterRequestClientType(FilterRequestClientType type, const std::string& token);
    void handlePulseTimer();

    bool saturated() const override { return waitingCalls() >= kMaxWaitingCalls; }
    void setSaturationObserver(std::function<void(bool)> observer) override {
        saturationObserver_ = std::move(observer);
    }
    size_t waitingCalls() const {
        return contentScanner_->callsWaiting() + urlAnalyzer_->callsWaiting();
    }

    void scanClientDidReceiveScanResult(ZelmorScanDClient& client,
                                        const std::string& scanID) override;
    void lyrClientReceivedNotification(QOVLYRClient& client, const std::string& job) override;

    ZelmorScanDClient& contentScanner() { return *contentScanner_; }
    QOVLYRClient& urlAnalyzer() { return *urlAnalyzer_; }
    bool hasPulseTimer() const { return static_cast<bool>(requestPulseTimer_); }
    size_t pendingCount() const { return pendingRequests_.size(); }

  private:
    struct PendingEntry {
        Requester sender;
        FilterRequestClientType clientType;
        foundation::RunLoop::Usec timeout;  // monotonic
        std::string serviceToken;           // the service's name for it; empty until known
        bool awaitingStart = false;         // a lookup whose start is not answered yet
        bool submitted = false;             // a scan the server has taken
        // The server announced the scan's result before its answer to scan: came (the two
        // travel on different connections): fetched once that answer says it took it.
        bool noticedEarly = false;
        ZelmorDistantObject::InvocationHandle start;  // the start or scan under way
    };
    using Entries = std::map<std::string, PendingEntry>;

    PendingEntry& addEntry(Requester sender, const std::string& token,
                           FilterRequestClientType type);
    void eraseEntry(Entries::iterator it);

    void startAnswered(const std::string& token, const ZelmorDistantObject::Reply& reply);
    void scanSubmitted(const std::string& token, bool ok);
    // Removes `token` and answers its requester with a nil result on the next loop pass.
    void handBackWithoutResult(const std::string& token);
    void deliver(const Requester& sender, FilterRequestClientType type,
                 const foundation::Value& result, const std::string& token);
    void dropExpiredEarlyNotices(foundation::RunLoop::Usec now);
    foundation::RunLoop::Usec deadline() const;
    // Tells the observer when saturated() is no longer what it was last told.
    void noteSaturation();

    foundation::RunLoop& loop_;
    std::chrono::microseconds timeout_;
    std::unique_ptr<ZelmorScanDClient> contentScanner_;
    std::unique_ptr<QOVLYRClient> urlAnalyzer_;
    Entries pendingRequests_;
    // Job identifier -> broker tokens awaiting it, for lookups whose job is known.
    std::multimap<std::string, std::string> lookupTokens_;
    // Finished-work notices of jobs not (yet) known, kept while lookup starts are under
    // way: job identifier -> when to forget it.
    std::map<std::string, foundation::RunLoop::Usec> earlyNotices_;
    size_t startsUnderWay_ = 0;
    foundation::EventSource requestPulseTimer_;
    std::function<void(bool)> saturationObserver_;
    bool saturationTold_ = false;
    // Deferred deliveries check that the broker still exists.
    foundation::LivenessToken<QOVFilterRequestBroker> self_;
};
