#include "webd/daemon/RelayLoop.h"

#include <pthread.h>
#include <signal.h>

#include <map>

#include "services/log/Logger.h"

namespace webd {

namespace {

// The relay threads log as the daemon does.
constexpr const char* kLogIdentity = "ZelmorWebD";
constexpr const char* kLogFacility = "com.zelmor.macbastion";

enum class RequestKind { Lookup, Scan };

}  // namespace

std::shared_ptr<QOVProxy> startProxy(foundation::UniqueFd fd, const std::string& address,
                                     uint16_t port, QOVProxyCollaborators collaborators,
                                     foundation::RunLoop& loop, QOVProxyOptions options) {
    std::shared_ptr<QOVProxy> proxy =
        QOVProxy::create(std::move(fd), collaborators, loop, std::move(options));
    if (!proxy) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "Error: Unable to create proxy connection");
        return nullptr;
    }
    proxy->runUsingRemotePointAddress(address, port);
    if (!proxy->remoteNode()) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "remote node not available");
        return nullptr;
    }
    return proxy;
}

// The main loop's side of a relay loop: the requester the broker answers, and the way
// block events reach the sink. Main thread only (shared ownership only moves between
// threads).
struct RelayLoop::Mailbox : QOVFilterRequestBrokerDelegateProtocol,
                            std::enable_shared_from_this<Mailbox> {
    Mailbox(RelayLoopCollaborators c, foundation::RunLoop& loop) : collaborators(c), relay(loop) {}

    void request(RequestKind kind, const foundation::Dictionary& info, std::string token) {
        if (!open) return;
        FilterRequestBroker& broker = collaborators.broker;
        auto brokerToken = kind == RequestKind::Lookup
                               ? broker.requestLYRLookup(info, shared_from_this())
                               : broker.requestWebContentScan(info, shared_from_this());
        if (!brokerToken) {
            answer(kind, std::move(token), foundation::Value());
            return;
        }
        relayTokens[*brokerToken] = std::move(token);
    }

    void answered(RequestKind kind, const std::string& brokerToken,
                  const foundation::Value& result) {
        auto it = relayTokens.find(brokerToken);
        if (it == relayTokens.end()) return;
        std::string token = std::move(it->second);
        relayTokens.erase(it);
        answer(kind, std::move(token), result);
    }

    void answer(RequestKind kind, std::string token, foundation::Value result);

    void blockEvent(const JEBBlockEvent& event) {
        if (open) collaborators.blockEvents.blockEventDidOccur(event);
    }

    void filterRequestBrokerDidReceiveScanResult(FilterRequestBroker&,
                                                 const foundation::Value& result,
                                                 const std::string& token) override {
        answered(RequestKind::Scan, token, result);
    }
    void filterRequestBrokerDidReceiveLYRResult(FilterRequestBroker&,
                                                const foundation::Value& result,
                                                const std::string& token) override {
        answered(RequestKind::Lookup, token, result);
    }

    RelayLoopCollaborators collaborators;
    foundation::RunLoop& relay;
    Link* link = nullptr;
    bool open = true;  // false from stop() on: the relay loop is gone
    // The broker's token of each request under way -> the token its proxy holds.
    std::map<std::string, std::string> relayTokens;
};

// The relay loop's side: broker, block-event sink and checks of the proxies on it.
// Relay thread only.
class RelayLoop::Link : public FilterRequestBroker, public BlockEventSink, public FilterChecks {
  public:
    Link(foundation::RunLoop& mainLoop, std::shared_ptr<Mailbox> mailbox)
        : mainLoop_(mainLoop), mailbox_(std::move(mailbox)) {}

    std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        return request(RequestKind::Lookup, info, std::move(sender));
    }
    std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        return request(RequestKind::Scan, info, std::move(sender));
    }

    void answer(RequestKind kind, const std::string& token, const foundation::Value& result) {
        auto it = pending_.find(token);
        if (it == pending_.end()) return;
        auto sender = std::move(it->second);
        pending_.erase(it);
        if (kind == RequestKind::Lookup)
            sender->filterRequestBrokerDidReceiveLYRResult(*this, result, token);
        else
            sender->filterRequestBrokerDidReceiveScanResult(*this, result, token);
    }

    void blockEventDidOccur(const JEBBlockEvent& event) override {
        mainLoop_.post([mailbox = mailbox_, event] { mailbox->blockEvent(event); });
    }

    bool shouldCheckReputationForAddress(const std::string& address) override {
        return settings.shouldCheckReputationForAddress(address);
    }
    bool shouldScanWebContentForAddress(const std::string& address) override {
        return settings.shouldScanWebContentForAddress(address);
    }

    void clear() { pending_.clear(); }

    FilterSettings settings;

  private:
    std::optional<std::string> request(
        RequestKind kind, const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) {
        if (!sender) return std::nullopt;
        std::string token = std::to_string(++lastToken_);
        pending_.emplace(token, std::move(sender));
        mainLoop_.post(
            [mailbox = mailbox_, kind, info, token] { mailbox->request(kind, info, token); });
        return token;
    }

    foundation::RunLoop& mainLoop_;
    std::shared_ptr<Mailbox> mailbox_;
    // Requests under way: token -> the proxy that asked, kept alive until answered.
    std::map<std::string, std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol>> pending_;
    uint64_t lastToken_ = 0;
};

void RelayLoop::Mailbox::answer(RequestKind kind, std::string token, foundation::Value result) {
    if (!open) return;
    Link* to = link;
    relay.post([to, kind, token = std::move(token), result = std::move(result)] {
        to->answer(kind, token, result);
    });
}

RelayLoop::RelayLoop(foundation::RunLoop& mainLoop, RelayLoopCollaborators collaborators,
                     QOVProxyOptions options)
    : mainLoop_(mainLoop), collaborators_(collaborators), options_(std::move(options)) {
    auto loop = std::make_unique<foundation::RunLoop>();
    loop_ = loop.get();
    mailbox_ = std::make_shared<Mailbox>(collaborators_, *loop_);
    link_ = std::make_unique<Link>(mainLoop_, mailbox_);
    mailbox_->link = link_.get();
    // Signals are the main loop's: the thread starts with all of them blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this, loop = std::move(loop)]() mutable {
        zelmorlogger_open(kLogIdentity, kLogFacility);
        // This thread only relays: its splices may meet peers that have gone.
        QOVSplicePipe::holdSigpipeInThisThread();
        loop->run();
        // The proxies, and what the loop still holds (deferred feeds keep proxies),
        // go on this thread.
        proxies_.clear();
        link_->clear();
        proxyCount_.store(0, std::memory_order_relaxed);
        loop.reset();
        zelmorlogger_close();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

RelayLoop::~RelayLoop() {
    stop();
}

void RelayLoop::relay(foundation::UniqueFd fd, std::string address, uint16_t port) {
    if (!mailbox_->open) return;
    // A posted call is copied; the descriptor travels in a shared holder.
    auto held = std::make_shared<foundation::UniqueFd>(std::move(fd));
    loop_->post([this, held, address = std::move(address), port] {
        start(std::move(*held), address, port);
    });
}

void RelayLoop::setSettings(const FilterSettings& settings) {
    if (!mailbox_->open) return;
    Link* link = link_.get();
    loop_->post([link, settings] { link->settings = settings; });
}

void RelayLoop::stop() {
    if (!thread_.joinable()) return;
    mailbox_->open = false;
    mailbox_->relayTokens.clear();
    // Seen at the loop's next pass, however busy it is with deferred feeds.
    loop_->stop();
    thread_.join();
    loop_ = nullptr;
}

void RelayLoop::start(foundation::UniqueFd fd, const std::string& address, uint16_t port) {
    std::shared_ptr<QOVProxy> proxy =
        startProxy(std::move(fd), address, port, {*link_, *link_, *link_, collaborators_.resources},
                   *loop_, options_);
    if (!proxy) return;
    proxy->setValidObserver([this](QOVProxy& p) { proxyBecameInvalid(p); });
    proxies_.insert(std::move(proxy));
    proxyCount_.store(proxies_.size(), std::memory_order_relaxed);
}

void RelayLoop::proxyBecameInvalid(QOVProxy& proxy) {
    std::shared_ptr<QOVProxy> held = proxy.shared_from_this();
    if (proxy.valid() || proxies_.erase(held) == 0) return;
    proxyCount_.store(proxies_.size(), std::memory_order_relaxed);
    // Released on the next pass, outside the proxy's own notice.
    loop_->defer([held] {});
}

}  // namespace webd
