/*
 * Passes scan and lookup requests to their services and gives each result back to the requester
 * under the token it was handed. A request becomes an entry in pendingRequests_, and a service
 * notice or the pulse timer later sends it to handleFilterRequestClientType, which erases the
 * entry, fetches the result and calls deliver. Scans use one token throughout, while a lookup gets
 * a job name from the daemon, which lookupTokens_ maps back to the request. Notices may overtake
 * the answer to the call that started the work, so noticedEarly (scans) and earlyNotices_
 * (lookups) remember them until that answer arrives.
 */
#include "webd/broker/QOVFilterRequestBroker.h"

#include <vector>

#include "services/log/Logger.h"
#include "webd/Uuid.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;
using webd::kFilterRequestInfoDestination;
using webd::kFilterRequestInfoQueryType;
using webd::kFilterRequestInfoScanData;
using webd::kFilterRequestInfoScanURLString;

namespace {
constexpr const char* kScanTokenPrefix = "Scan-";
constexpr const char* kLookupTokenPrefix = "Lookup-";

void logDebug(const std::string& text) {
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", text.c_str());
}
}  // namespace

QOVFilterRequestBroker& QOVFilterRequestBroker::sharedFilterRequestBroker() {
    // Lives as long as the process: proxies and pending answers may refer to it at exit.
    static QOVFilterRequestBroker* broker = new QOVFilterRequestBroker(RunLoop::current());
    return *broker;
}

QOVFilterRequestBroker::QOVFilterRequestBroker(RunLoop& loop, std::chrono::microseconds timeout)
    : loop_(loop),
      timeout_(timeout),
      contentScanner_(
          ZelmorScanDClient::initWithDelegate(this, static_cast<int32_t>(ScanPool::Web))),
      urlAnalyzer_(std::make_unique<QOVLYRClient>(this)),
      self_(this) {}

QOVFilterRequestBroker::~QOVFilterRequestBroker() {
    // Ended first, so that fetches and deferred deliveries still under way find no broker through
    // their watch and do nothing.
    self_.end();
    requestPulseTimer_.reset();
}

RunLoop::Usec QOVFilterRequestBroker::deadline() const {
    return RunLoop::now(RunLoop::Clock::Monotonic) + static_cast<RunLoop::Usec>(timeout_.count());
}

std::optional<std::string> QOVFilterRequestBroker::requestWebContentScan(const Dictionary& info,
                                                                         Requester sender) {
    std::string uuid = webd::newUuidString();
    // Refused before anything is registered, so no reference to the sender is kept.
    if (!sender || uuid.empty()) return std::nullopt;
    std::string token = kScanTokenPrefix + uuid;
    Data body;
    if (auto it = info.find(kFilterRequestInfoScanData); it != info.end() && it->second.isData())
        body = it->second.asData();
    std::string url;
    if (auto it = info.find(kFilterRequestInfoScanURLString); it != info.end())
        url = it->second.stringOr("");
    // Registered before the scan is sent: the server's notice may come before its answer.
    PendingEntry& entry = addEntry(std::move(sender), token, FilterRequestClientType::ContentScan);
    // The scan is known to the service by the requester's own token, so a notice finds its entry
    // directly. submitted stays false until scanSubmitted hears that the scan was taken.
    entry.serviceToken = token;
    contentScanner_->submitWebScan(token, std::move(body), url,
                                   [this, token](bool ok) { scanSubmitted(token, ok); });
    noteSaturation();
    return token;
}

std::optional<std::string> QOVFilterRequestBroker::requestLYRLookup(const Dictionary& info,
                                                                    Requester sender) {
    if (!sender) return std::nullopt;
    // Without a reputation daemon no lookup applies; connecting only asks the bus daemon.
    try {
        if (!urlAnalyzer_->rootProxy()) return std::nullopt;
    } catch (const dobj::Exception&) {
        return std::nullopt;
    }
    std::string uuid = webd::newUuidString();
    if (uuid.empty()) return std::nullopt;
    std::string token = kLookupTokenPrefix + uuid;
    int64_t type = 0;
    std::string destination;
    if (auto it = info.find(kFilterRequestInfoQueryType); it != info.end())
        type = it->second.integerOr(0);
    if (auto it = info.find(kFilterRequestInfoDestination); it != info.end())
        destination = it->second.stringOr("");
    PendingEntry& entry =
        addEntry(std::move(sender), token, FilterRequestClientType::ReputationLookup);
    // The flag and startsUnderWay_ go together: whichever of startAnswered and eraseEntry comes
    // first takes the start off the count, and the flag keeps it from being taken off twice.
    entry.awaitingStart = true;
    ++startsUnderWay_;
    entry.start = urlAnalyzer_->startLyrQueryJobOfType(
        type, destination,
        [this, token](ZelmorDistantObject::Reply reply) { startAnswered(token, reply); });
    noteSaturation();
    return token;
}

// Adds a request that counts as already taken by its service under the given token, so nothing is
// sent here. A lookup is bound to itself in lookupTokens_, so that a notice naming this token
// finds it.
void QOVFilterRequestBroker::registerRequest(Requester sender, const std::string& token,
                                             FilterRequestClientType type) {
    if (!sender) return;
    PendingEntry& entry = addEntry(std::move(sender), token, type);
    entry.serviceToken = token;
    entry.submitted = true;
    if (type == FilterRequestClientType::ReputationLookup) lookupTokens_.emplace(token, token);
}

QOVFilterRequestBroker::PendingEntry& QOVFilterRequestBroker::addEntry(
    Requester sender, const std::string& token, FilterRequestClientType type) {
    // Replacing a pending entry would leave its requester waiting for ever.
    if (auto old = pendingRequests_.find(token); old != pendingRequests_.end())
        handleFilterRequestClientType(old->second.clientType, token);
    PendingEntry& entry = pendingRequests_[token];
    entry.sender = std::move(sender);
    entry.clientType = type;
    entry.timeout = deadline();
    // One repeating timer serves all entries, so a request may wait almost two timeouts. With a
    // timeout of 10 s and the timer started at 0 s, a request added at 1 s expires at 11 s, is
    // passed over by the pulse at 10 s and is handled at 20 s.
    if (!requestPulseTimer_)
        requestPulseTimer_ = loop_.addTimer(
            timeout_, [this] { handlePulseTimer(); }, timeout_);
    return entry;
}

// Undoes all that was recorded for an entry: the start count, the pending start call, the job
// binding and, after the last entry, the timer. Entries should be removed through here, or these
// fall out of step.
void QOVFilterRequestBroker::eraseEntry(Entries::iterator it) {
    PendingEntry& entry = it->second;
    if (entry.awaitingStart) --startsUnderWay_;
    entry.start.cancel();
    if (!entry.serviceToken.empty() &&
        entry.clientType == FilterRequestClientType::ReputationLookup) {
        // Several requests may be bound to the same job, so just the pair with this token is
        // removed and the others still get their notice.
        auto [first, last] = lookupTokens_.equal_range(entry.serviceToken);
        for (auto bound = first; bound != last; ++bound)
            if (bound->second == it->first) {
                lookupTokens_.erase(bound);
                break;
            }
    }
    pendingRequests_.erase(it);
    if (startsUnderWay_ == 0) earlyNotices_.clear();
    if (pendingRequests_.empty()) requestPulseTimer_.reset();
    noteSaturation();
}

void QOVFilterRequestBroker::noteSaturation() {
    bool now = saturated();
    if (now == saturationTold_) return;
    // Recorded before the observer runs, so a nested call from inside it does not report the same
    // change again.
    saturationTold_ = now;
    if (saturationObserver_) saturationObserver_(now);
}

void QOVFilterRequestBroker::deregisterRequest(const std::string& token) {
    auto it = pendingRequests_.find(token);
    if (it != pendingRequests_.end()) eraseEntry(it);
}

// Ends a request: takes it out of the tables, then fetches its result or hands back nil. Because
// the entry goes first, a second notice or a time-out during the fetch finds nothing and the
// requester is not answered twice. token is still read after the erase, so it must not be a
// reference to a key in pendingRequests_ or a value in lookupTokens_.
void QOVFilterRequestBroker::handleFilterRequestClientType(FilterRequestClientType type,
                                                           const std::string& token) {
    auto it = pendingRequests_.find(token);
    if (it == pendingRequests_.end()) return;
    // This copy, captured by the callbacks below, keeps the requester alive once its entry is
    // gone.
    Requester sender = it->second.sender;
    std::string serviceToken = it->second.serviceToken;
    bool taken =
        it->second.clientType != FilterRequestClientType::ContentScan || it->second.submitted;
    eraseEntry(it);
    auto fetched = [self = self_.watch(), sender, type, token](ZelmorDistantObject::Reply r) {
        if (QOVFilterRequestBroker* broker = self.get())
            broker->deliver(sender, type, r.exception ? Value() : r.value, token);
    };
    switch (type) {
        case FilterRequestClientType::ReputationLookup:
            if (serviceToken.empty()) break;  // the job was never started
            urlAnalyzer_->getLyrQueryJobResults(serviceToken, fetched);
            return;
        case FilterRequestClientType::ContentScan:
            if (!taken) break;  // the server has not taken the scan: it holds nothing
            contentScanner_->getScanResultsForId(serviceToken, fetched);
            return;
        default:
            return;  // no service: nothing to deliver
    }
    // Deferred to the loop because this can run inside a requester's own call, as when addEntry
    // replaces an entry, and answers must not arrive there.
    loop_.defer([self = self_.watch(), sender, type, token] {
        if (QOVFilterRequestBroker* broker = self.get())
            broker->deliver(sender, type, Value(), token);
    });
}

void QOVFilterRequestBroker::deliver(const Requester& sender, FilterRequestClientType type,
                                     const Value& result, const std::string& token) {
    noteSaturation();  // a fetch ended: the queue moved on
    if (type == FilterRequestClientType::ReputationLookup)
        sender->filterRequestBrokerDidReceiveLYRResult(*this, result, token);
    else
        sender->filterRequestBrokerDidReceiveScanResult(*this, result, token);
}

// Clearing both fields makes handleFilterRequestClientType skip the fetch for either type and
// deliver nil. Meant for a lookup not yet bound to a job: with serviceToken empty, eraseEntry does
// not look for a binding to remove.
void QOVFilterRequestBroker::handBackWithoutResult(const std::string& token) {
    auto it = pendingRequests_.find(token);
    if (it == pendingRequests_.end()) return;
    it->second.serviceToken.clear();
    it->second.submitted = false;
    handleFilterRequestClientType(it->second.clientType, token);
}

void QOVFilterRequestBroker::startAnswered(const std::string& token,
                                           const ZelmorDistantObject::Reply& reply) {
    noteSaturation();
    auto it = pendingRequests_.find(token);
    if (it == pendingRequests_.end()) return;
    it->second.awaitingStart = false;
    --startsUnderWay_;
    // An exception, a reply that is not text and an empty job name all mean there is no job to
    // wait for, so the requester gets nil now and not at time-out.
    if (reply.exception || !reply.value.isString() || reply.value.asString().empty()) {
        handBackWithoutResult(token);
        return;
    }
    // Two requests may await one job (a daemon may answer equal lookups with one job):
    // its notice answers both.
    const std::string& job = reply.value.asString();
    it->second.serviceToken = job;
    // Bound before the check for an early notice. Example: notice J arrives while starts A and B
    // are under way. A's answer J fetches at once and the notice stays, as one start remains; B's
    // answer J then fetches too, and with the count at 0 the notices are cleared.
    lookupTokens_.emplace(job, token);
    // Kept until it expires: another start may still answer with the same job.
    if (earlyNotices_.count(job))
        handleFilterRequestClientType(FilterRequestClientType::ReputationLookup, token);
    else if (startsUnderWay_ == 0)
        earlyNotices_.clear();
}

// The entry may have timed out before this answer, in which case there is nothing left to do. A
// notice that came first was just marked on the entry, so its result is fetched here.
void QOVFilterRequestBroker::scanSubmitted(const std::string& token, bool ok) {
    noteSaturation();
    auto it = pendingRequests_.find(token);
    if (it == pendingRequests_.end()) return;
    if (!ok) {
        handBackWithoutResult(token);
        return;
    }
    it->second.submitted = true;
    if (it->second.noticedEarly)
        handleFilterRequestClientType(FilterRequestClientType::ContentScan, token);
}

void QOVFilterRequestBroker::handlePulseTimer() {
    RunLoop::Usec now = RunLoop::now(RunLoop::Clock::Monotonic);
    std::map<std::string, FilterRequestClientType> stale;
    // Collected first because handling a request erases it from the map being walked. A stale
    // request that its service did take is still fetched, so it may yet get a real result; one
    // that was not taken gets nil.
    for (const auto& [token, entry] : pendingRequests_)
        if (entry.timeout < now) stale.emplace(token, entry.clientType);
    for (const auto& [token, type] : stale) {
        logDebug(std::string(__func__) + ": handling stale request:" + token);
        handleFilterRequestClientType(type, token);
    }
    dropExpiredEarlyNotices(now);
    noteSaturation();  // calls whose requests went away may have moved the queue on
}

void QOVFilterRequestBroker::dropExpiredEarlyNotices(RunLoop::Usec now) {
    for (auto it = earlyNotices_.begin(); it != earlyNotices_.end();)
        it = it->second < now ? earlyNotices_.erase(it) : std::next(it);
}

void QOVFilterRequestBroker::scanClientDidReceiveScanResult(ZelmorScanDClient&,
                                                            const std::string& scanID) {
    auto it = pendingRequests_.find(scanID);
    if (it == pendingRequests_.end() ||
        it->second.clientType != FilterRequestClientType::ContentScan)
        return;
    if (!it->second.submitted) {
        // Read now, it would count as a scan the server never took: a clean answer.
        it->second.noticedEarly = true;
        return;
    }
    handleFilterRequestClientType(FilterRequestClientType::ContentScan, scanID);
}

// A job with no bound request is remembered just while some start is unanswered; otherwise no
// request here could turn out to own it. A repeated notice renews the time it is kept.
void QOVFilterRequestBroker::lyrClientReceivedNotification(QOVLYRClient&, const std::string& job) {
    auto [first, last] = lookupTokens_.equal_range(job);
    if (first != last) {
        // Copied because handling each token removes its pair from lookupTokens_, which would
        // invalidate the range during the walk.
        std::vector<std::string> tokens;
        for (auto bound = first; bound != last; ++bound) tokens.push_back(bound->second);
        for (const auto& token : tokens)
            handleFilterRequestClientType(FilterRequestClientType::ReputationLookup, token);
        return;
    }
    // Possibly the job of a start whose answer is still on its way.
    if (startsUnderWay_ > 0) earlyNotices_[job] = deadline();
}
