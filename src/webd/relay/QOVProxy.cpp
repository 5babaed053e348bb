#include "webd/relay/QOVProxy.h"

#include <algorithm>
#include <string_view>

#include "services/log/Logger.h"
#include "webd/relay/SocketAddressData.h"
#include "webd/verdict/BlockEvents.h"
#include "webd/verdict/BlockPageTexts.h"
#include "webd/verdict/VerdictBridge.h"
#include "webengine/qov_web_engine.h"

namespace webd {

namespace {

enum NodeSlot { kLocal = 0, kRemote = 1 };

std::string_view orEmpty(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

}  // namespace

std::shared_ptr<QOVProxy> QOVProxy::create(foundation::UniqueFd localConnection,
                                           QOVProxyCollaborators collaborators,
                                           foundation::RunLoop& loop, QOVProxyOptions options,
                                           std::unique_ptr<EngineAdapter> engine) {
    std::shared_ptr<QOVProxy> proxy(new QOVProxy(collaborators, loop, std::move(options)));
    proxy->webFilter_ = engine ? std::move(engine) : EngineAdapter::create();
    // The engine is the proxy's own: it cannot call the handler after the proxy.
    proxy->webFilter_->setFailureHandler([p = proxy.get()] { p->engineFailed(); });
    auto filter = proxy->makeFilterStream(QOVFilterStreamType_Client);
    proxy->localNode_ =
        QOVNode::withNativeSocketHandle(std::move(localConnection), std::move(filter), loop);
    if (proxy->localNode_) {
        proxy->localNode_->setTypeId("localNode");
        proxy->localNode_->setBlockSize(proxy->options_.blockSize);
        proxy->localNode_->setLingers(true);
        proxy->localNode_->setObserver(proxy.get());
    }
    return proxy;
}

QOVProxy::QOVProxy(QOVProxyCollaborators collaborators, foundation::RunLoop& loop,
                   QOVProxyOptions options)
    : collaborators_(collaborators),
      loop_(loop),
      options_(std::move(options)),
      loopThread_(std::this_thread::get_id()) {}

QOVProxy::~QOVProxy() {
    if (localNode_) localNode_->setObserver(nullptr);
    if (remoteNode_) remoteNode_->setObserver(nullptr);
    localNode_.reset();
    remoteNode_.reset();
    // The pipes go after the nodes that borrow them.
    pipes_[kLocal].reset();
    pipes_[kRemote].reset();
    filterRequestTokenDictionary_.clear();
    // The engine goes last, with the members.
}

void QOVProxy::runUsingRemotePointInfo(const foundation::Dictionary& info) {
    if (std::this_thread::get_id() != loopThread_) {
        std::weak_ptr<QOVProxy> weak = weak_from_this();
        loop_.post([weak, info] {
            if (auto self = weak.lock()) self->runUsingRemotePointInfo(info);
        });
        return;
    }
    auto address = info.find("ipaddr");
    auto port = info.find("port");
    if (address == info.end() || !address->second.isString()) return;
    int64_t number = port == info.end() ? 0 : port->second.integerOr(0);
    if (number < 0 || number > 65535) return;
    runUsingRemotePointAddress(address->second.asString(), static_cast<uint16_t>(number));
}

bool QOVProxy::runUsingRemotePointAddress(const std::string& address, uint16_t port) {
    if (remoteNode_ || address.empty() || !localNode_) return false;
    SocketStreamPair pair =
        SocketStreamPair::connectTo(address, port, loop_, options_.socketOptions);
    auto filter = makeFilterStream(QOVFilterStreamType_Server);
    if (pair) {
        remoteNode_ =
            QOVNode::withStreams(std::move(pair.input), std::move(pair.output), std::move(filter));
    }
    if (!remoteNode_) {
        // The browser must see a failed connection, not an empty answer.
        localNode_->reset();
        return false;
    }
    remoteNode_->setTypeId("remoteNode");
    remoteNode_->setBlockSize(options_.blockSize);
    isPrivateIP_ = isPrivateIPv4Address(address);
    webFilter_->setAddress(address);
    webFilter_->registerCallbacks({
        .context = this,
        .urlLookup = QOVProxyLYRUrlLookupCallback,
        // A private destination's address has no reputation.
        .ipLookup = isPrivateIP_ ? nullptr : QOVProxyLYRIPLookupCallback,
        .scanContent = QOVProxyScanContentCallback,
        .didBlock = QOVProxyDidBlockCallback,
        .translate = QOVTranslateCallback,
    });
    remoteNode_->setObserver(this);
    localNode_->open();
    remoteNode_->open();
    return true;
}

std::unique_ptr<QOVFilterStream> QOVProxy::makeFilterStream(QOVFilterStreamType type) {
    return QOVFilterStream::create(webFilter_.get(), type, this);
}

QOVNode* QOVProxy::nodeOf(const QOVFilterStream& stream) const {
    if (localNode_ && &localNode_->filterStream() == &stream) return localNode_.get();
    if (remoteNode_ && &remoteNode_->filterStream() == &stream) return remoteNode_.get();
    return nullptr;
}

QOVNode* QOVProxy::peerOf(const QOVNode& node) const {
    return &node == localNode_.get() ? remoteNode_.get() : localNode_.get();
}

QOVNode* QOVProxy::nodeAt(int slot) const {
    return slot == kLocal ? localNode_.get() : remoteNode_.get();
}

size_t QOVProxy::bytesHeld() const {
    size_t held = 0;
    for (int slot : {kLocal, kRemote}) {
        if (QOVNode* node = nodeAt(slot)) held += node->bytesHeld();
        if (pipes_[slot]) held += pipes_[slot]->held();
    }
    return held;
}

QOVNode* QOVProxy::otherNode(const QOVFilterStream& stream) const {
    if (localNode_ && &localNode_->filterStream() == &stream) return remoteNode_.get();
    if (remoteNode_ && &remoteNode_->filterStream() == &stream) return localNode_.get();
    return nullptr;
}

void QOVProxy::scheduleFeed(QOVNode* node, Feed feed) {
    if (!node) return;
    int slot = node == localNode_.get() ? kLocal : kRemote;
    bool& pending = feedPending_[slot][feed == Feed::Filter ? 0 : 1];
    if (pending) return;
    pending = true;
    loop_.defer([self = shared_from_this(), slot, feed] {
        self->feedPending_[slot][feed == Feed::Filter ? 0 : 1] = false;
        QOVNode* target = self->nodeAt(slot);
        if (!target) return;
        if (feed == Feed::Filter)
            target->feedFilter();
        else
            target->feedOutputStream();
    });
}

// Every byte the engine took has gone out to its socket and the nodes hold none, so
// whatever moves through a pipe from now on follows them in order.
void QOVProxy::spliceWhenPassedThrough() {
    if (spliced_ || !localNode_ || !remoteNode_) return;
    if (localNode_->bytesHeld() != 0 || remoteNode_->bytesHeld() != 0) return;
    if (!webFilter_->passesThrough()) return;
    spliced_ = true;
    const size_t capacity = std::min(localNode_->blockSize(), remoteNode_->blockSize());
    for (int from : {kLocal, kRemote}) {
        QOVNode& source = *nodeAt(from);
        QOVNode& sink = *nodeAt(from == kLocal ? kRemote : kLocal);
        if (!source.inputStream() || !sink.outputStream()) continue;
        std::unique_ptr<QOVSplicePipe> pipe = QOVSplicePipe::create(capacity, options_.spliceCall);
        if (!pipe) continue;  // no descriptor to spare: this direction stays as it is
        if (!source.spliceInputInto(pipe.get()) || !sink.spliceOutputFrom(pipe.get())) {
            source.spliceInputInto(nullptr);
            sink.spliceOutputFrom(nullptr);
            continue;
        }
        pipes_[from] = std::move(pipe);
        // Bytes may wait in the socket since the engine last took some.
        scheduleFeed(&source, Feed::Filter);
    }
}

void QOVProxy::releaseUnusedPipes() {
    for (int from : {kLocal, kRemote}) {
        QOVNode* source = nodeAt(from);
        QOVNode* sink = nodeAt(from == kLocal ? kRemote : kLocal);
        if (pipes_[from] && !(source && source->splicesInput()) && !(sink && sink->splicesOutput()))
            pipes_[from].reset();
    }
}

void QOVProxy::noteActivity() {
    if (halfOpen_) lastActivity_ = foundation::RunLoop::now(foundation::RunLoop::Clock::Monotonic);
}

void QOVProxy::inputActivityDidOccurOnFilterStream(QOVFilterStream& stream) {
    noteActivity();
    scheduleFeed(otherNode(stream), Feed::Output);
}

// Bytes left the engine: the other side may read again (its peer's bytes had waited
// for room), and so may this side where it paused because the engine took no more
// (a held answer drained, a pipeline shortened).
void QOVProxy::outputActivityDidOccurOnFilterStream(QOVFilterStream& stream) {
    noteActivity();
    scheduleFeed(otherNode(stream), Feed::Filter);
    QOVNode* own = nodeOf(stream);
    if (own && own->inputPaused()) scheduleFeed(own, Feed::Filter);
}

// The moment to ask: the engine's output has just left it whole. Asked at once, while
// nothing new has come in: a side whose peer is the slower one has drained only now,
// and the next feed would bring more bytes into the engine.
void QOVProxy::nodeOutputDidDrain(QOVNode&) {
    spliceWhenPassedThrough();
}

// Sent on at once rather than from the loop: the pipe is empty again for the next
// block without a loop pass between them.
void QOVProxy::nodeDidSpliceInput(QOVNode& node) {
    noteActivity();
    if (QOVNode* peer = peerOf(node)) peer->feedOutputStream();
}

// The same wake-up as bytes leaving the engine.
void QOVProxy::nodeDidSpliceOutput(QOVNode& node) {
    noteActivity();
    scheduleFeed(peerOf(node), Feed::Filter);
}

void QOVProxy::nodeIsLingering(QOVNode& node) {
    if (lingerTimer_) return;
    std::weak_ptr<QOVProxy> weak = weak_from_this();
    QOVNode* lingering = &node;
    lingerTimer_ = loop_.addTimer(options_.lingerTimeout, [weak, lingering] {
        auto self = weak.lock();
        if (!self || lingering != self->localNode_.get()) return;
        self->lingerTimer_.reset();
        lingering->setInputStream(nullptr);
    });
}

void QOVProxy::nodeOutputDidStall(QOVNode& node) {
    scheduleFeed(&node, Feed::Output);
}

void QOVProxy::nodeMustEndConnection(QOVNode&) {
    loop_.defer([self = shared_from_this()] { self->endConnection(); });
}

// A side's peer sends for the other side's peer: once that side's output is gone,
// nothing it sends can be delivered.
bool QOVProxy::nodeInputIsOver(QOVNode& node) {
    QOVNode* other = peerOf(node);
    return !other || !other->outputStream();
}

void QOVProxy::engineFailed() {
    loop_.defer([self = shared_from_this()] { self->endConnection(); });
}

void QOVProxy::endConnection() {
    if (localNode_) localNode_->closeBothWays();
    if (remoteNode_) remoteNode_->closeBothWays();
}

void QOVProxy::nodeStreamCountDidChange(QOVNode& node, unsigned count) {
    // Every change the proxy hears of is a stream closing: the node's opening ones come
    // before the proxy observes it.
    watchHalfOpen();
    releaseUnusedPipes();
    bool isRemote = &node == remoteNode_.get();
    QOVNode* other = peerOf(node);
    // An output gone leaves the other side's paused input with nowhere to go: fed
    // again, it stops reading for good.
    if (!node.outputStream() && other && other->inputPaused()) scheduleFeed(other, Feed::Filter);
    if (count != 0) return;
    unsigned otherCount = other ? other->connectionStreamCount() : 0;
    if (otherCount == 0) {
        halfOpenTimer_.reset();
        lingerTimer_.reset();
        if (!valid_) return;
        valid_ = false;
        loop_.defer([self = shared_from_this()] {
            if (self->validObserver_) self->validObserver_(*self);
        });
        return;
    }
    // One side is gone for good. The other must not live on while its peer keeps it:
    // what the engine still holds goes out, then reading stops and the side closes
    // once the engine has finished. A destination never reached resets the browser.
    if (isRemote && !node.hasOpened()) {
        // At once, before any deferred feed could end the browser's side in order.
        localNode_->reset();
        return;
    }
    loop_.defer([self = shared_from_this(), isRemote] {
        QOVNode* target = isRemote ? self->localNode_.get() : self->remoteNode_.get();
        if (!target) return;
        target->feedOutputStream();
        target->finishInput();
    });
}

void QOVProxy::watchHalfOpen() {
    if (halfOpen_ || !valid_) return;
    halfOpen_ = true;
    lastActivity_ = foundation::RunLoop::now(foundation::RunLoop::Clock::Monotonic);
    armHalfOpenTimer(options_.halfOpenTimeout);
}

void QOVProxy::armHalfOpenTimer(std::chrono::microseconds delay) {
    std::weak_ptr<QOVProxy> weak = weak_from_this();
    halfOpenTimer_ = loop_.addTimer(delay, [weak] {
        if (auto self = weak.lock()) self->halfOpenTimerFired();
    });
}

// Bytes that moved meanwhile put the end off: the timer is set again for what is left
// of the time-out after the last of them, rather than moved at every byte.
void QOVProxy::halfOpenTimerFired() {
    using foundation::RunLoop;
    const RunLoop::Usec timeout = static_cast<RunLoop::Usec>(options_.halfOpenTimeout.count());
    const RunLoop::Usec idle = RunLoop::now(RunLoop::Clock::Monotonic) - lastActivity_;
    if (idle < timeout) return armHalfOpenTimer(std::chrono::microseconds(timeout - idle));
    halfOpenTimer_.reset();
    std::string text = "Closing a half-closed relay idle for " +
                       std::to_string(options_.halfOpenTimeout.count() / 1000000) + " s";
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", text.c_str());
    endConnection();
}

void QOVProxy::deliverVerdict(const std::string& brokerToken, const Verdict& verdict) {
    auto entry = filterRequestTokenDictionary_.find(brokerToken);
    if (entry == filterRequestTokenDictionary_.end()) return;
    uint32_t engineToken = entry->second;
    filterRequestTokenDictionary_.erase(entry);
    if (!webFilter_->scanResult(engineToken, verdict)) return;
    // A verdict may release bytes toward either peer: a block also ends the server's
    // direction, which only the server side can finish.
    if (localNode_) localNode_->feedOutputStream();
    if (remoteNode_) remoteNode_->feedOutputStream();
}

void QOVProxy::filterRequestBrokerDidReceiveScanResult(FilterRequestBroker&,
                                                       const foundation::Value& result,
                                                       const std::string& token) {
    deliverVerdict(token, verdictForScanResult(result));
}

void QOVProxy::filterRequestBrokerDidReceiveLYRResult(FilterRequestBroker&,
                                                      const foundation::Value& result,
                                                      const std::string& token) {
    deliverVerdict(token, verdictForLYRResult(result));
}

bool QOVProxy::lookUp(uint32_t token, const char* address, LYRQueryType type) {
    if (!address) return false;
    std::string text = address;
    if (!collaborators_.checks.shouldCheckReputationForAddress(text)) return false;
    foundation::Dictionary info{{kFilterRequestInfoQueryType, static_cast<int64_t>(type)},
                                {kFilterRequestInfoDestination, text}};
    auto brokerToken = collaborators_.broker.requestLYRLookup(info, shared_from_this());
    if (!brokerToken) return false;
    filterRequestTokenDictionary_[*brokerToken] = token;
    return true;
}

bool QOVProxy::QOVProxyLYRUrlLookupCallback(void* context, uint32_t token, const char* url,
                                            bool viaProxy) {
    auto* self = static_cast<QOVProxy*>(context);
    if (self->isPrivateIP_ && !viaProxy) return false;
    return self->lookUp(token, url, LYRQueryType::URL);
}

bool QOVProxy::QOVProxyLYRIPLookupCallback(void* context, uint32_t token, const char* address) {
    return static_cast<QOVProxy*>(context)->lookUp(token, address, LYRQueryType::IP);
}

bool QOVProxy::QOVProxyScanContentCallback(void* context, uint32_t token, const char* data,
                                           uint64_t length, const char* url) {
    auto* self = static_cast<QOVProxy*>(context);
    if (!url) return false;
    std::string text = url;
    if (!self->collaborators_.checks.shouldScanWebContentForAddress(text)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    foundation::Data body = data ? foundation::Data(bytes, bytes + length) : foundation::Data();
    foundation::Dictionary info{{kFilterRequestInfoScanData, std::move(body)},
                                {kFilterRequestInfoScanURLString, text}};
    auto brokerToken =
        self->collaborators_.broker.requestWebContentScan(info, self->shared_from_this());
    if (!brokerToken) return false;
    self->filterRequestTokenDictionary_[*brokerToken] = token;
    return true;
}

bool QOVProxy::QOVProxyDidBlockCallback(void* context, const ScanResults* results, const char* site,
                                        const char* referrer) {
    auto* self = static_cast<QOVProxy*>(context);
    self->collaborators_.blockEvents.blockEventDidOccur(
        blockEventFor(verdictFromScanResults(results), orEmpty(site), orEmpty(referrer)));
    return true;
}

size_t QOVProxy::QOVTranslateCallback(void* context, char* buffer, size_t size,
                                      const char* languages, const char* key) {
    auto* self = static_cast<QOVProxy*>(context);
    return copyBlockPageText(
        blockPageText(self->collaborators_.resources, languages ? languages : "", key ? key : ""),
        buffer, size);
}

}  // namespace webd
