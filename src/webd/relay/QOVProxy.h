// The proxy of one relayed connection. It owns the connection's web engine, the
// browser-side node (the engine's client hand) and, once connected, the server-side
// node (the server hand). It moves bytes between the nodes by answering their filter
// streams' activity notices on the next pass of the loop, and turns the engine's lookup
// and scan requests into broker requests. What the answers, blocks and block-page texts
// become is webd/verdict's; the proxy carries them between the engine, the broker and
// the block-event sink.
//
// Ownership: made by create() and held by shared_ptr. The daemon keeps it while it is
// valid; the broker keeps it while a request of it waits; every deferred feed keeps it
// too, so no deferred call and no broker answer reaches a freed proxy. The collaborators
// and the loop must outlive every proxy. Loop thread only, except
// runUsingRemotePointInfo, which may be called from any thread.
//
// Once the engine has let the connection through for good and nothing waits in it or
// in the nodes, the proxy gives each direction still open a splice pipe: from then on
// the bytes move from socket to socket inside the kernel, with the same back-pressure
// (the pipe holds at most a block), half-closes, resets and half-open time-out as
// through the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/core/UniqueFd.h"
#include "foundation/core/Value.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "webd/BlockEventSink.h"
#include "webd/FilterChecks.h"
#include "webd/FilterRequestBroker.h"
#include "webd/engine/EngineAdapter.h"
#include "webd/relay/QOVFilterStream.h"
#include "webd/relay/QOVNode.h"
#include "webd/relay/QOVSplicePipe.h"
#include "webd/relay/SocketStream.h"
#include "webd/verdict/Verdict.h"

namespace webd {

struct QOVProxyCollaborators {
    FilterRequestBroker& broker;
    BlockEventSink& blockEvents;
    FilterChecks& checks;
    const foundation::Resources& resources;
};

struct QOVProxyOptions {
    // Set on the socket to the destination before it connects.
    SocketStreamPair::SocketOptionsHook socketOptions;
    // Bytes per read and per write on both sides.
    size_t blockSize = kRelayBlockSize;
    // Once one side has closed, the relay ends after this long without a byte moving.
    std::chrono::microseconds halfOpenTimeout{kRelayHalfOpenTimeout};
    // How long the browser side drops what the browser sends once it was told the end.
    std::chrono::microseconds lingerTimeout{kRelayLingerTimeout};
    // splice(2) for a passed-through connection's pipes; null: the system call.
    QOVSplicePipe::SpliceCall spliceCall = nullptr;
};

class QOVProxy : public std::enable_shared_from_this<QOVProxy>,
                 private QOVFilterStreamDelegate,
                 private QOVNodeObserver,
                 public QOVFilterRequestBrokerDelegateProtocol {
  public:
    // `engine` null: the web engine (tests pass a double).
    static std::shared_ptr<QOVProxy> create(foundation::UniqueFd localConnection,
                                            QOVProxyCollaborators collaborators,
                                            foundation::RunLoop& loop, QOVProxyOptions options = {},
                                            std::unique_ptr<EngineAdapter> engine = nullptr);
    ~QOVProxy() override;
    QOVProxy(const QOVProxy&) = delete;
    QOVProxy& operator=(const QOVProxy&) = delete;

    // {"ipaddr": text, "port": number}; from another thread it is posted to the loop.
    void runUsingRemotePointInfo(const foundation::Dictionary& info);
    // Connects to the destination and starts relaying. Does nothing when already
    // connected. False when no connection to the address can be started; the browser's
    // connection is then reset.
    bool runUsingRemotePointAddress(const std::string& address, uint16_t port);

    // True from creation until both nodes have no open stream.
    bool valid() const { return valid_; }
    // Told (from the loop, never inside a proxy call) when `valid` becomes false.
    void setValidObserver(std::function<void(QOVProxy&)> observer) {
        validObserver_ = std::move(observer);
    }

    QOVNode* localNode() const { return localNode_.get(); }
    QOVNode* remoteNode() const { return remoteNode_.get(); }
    bool isPrivateIP() const { return isPrivateIP_; }
    // Bytes held for either peer outside the engine: in the nodes and the splice pipes.
    size_t bytesHeld() const;
    EngineAdapter* webFilter() const { return webFilter_.get(); }

    void filterRequestBrokerDidReceiveScanResult(FilterRequestBroker& broker,
                                                 const foundation::Value& result,
                                                 const std::string& token) override;
    void filterRequestBrokerDidReceiveLYRResult(FilterRequestBroker& broker,
                                                const foundation::Value& result,
                                                const std::string& token) override;

    // The engine's callbacks; the context is the proxy.
    static bool QOVProxyLYRUrlLookupCallback(void* context, uint32_t token, const char* url,
                                             bool viaProxy);
    static bool QOVProxyLYRIPLookupCallback(void* context, uint32_t token, const char* address);
    static bool QOVProxyScanContentCallback(void* context, uint32_t token, const char* data,
                                            uint64_t length, const char* url);
    static bool QOVProxyDidBlockCallback(void* context, const ScanResults* results,
                                         const char* site, const char* referrer);
    static size_t QOVTranslateCallback(void* context, char* buffer, size_t size,
                                       const char* languages, const char* key);

  private:
    enum class Feed { Filter, Output };

    QOVProxy(QOVProxyCollaborators collaborators, foundation::RunLoop& loop,
             QOVProxyOptions options);

    void inputActivityDidOccurOnFilterStream(QOVFilterStream& stream) override;
    void outputActivityDidOccurOnFilterStream(QOVFilterStream& stream) override;
    void nodeStreamCountDidChange(QOVNode& node, unsigned count) override;
    void nodeOutputDidStall(QOVNode& node) override;
    void nodeMustEndConnection(QOVNode& node) override;
    bool nodeInputIsOver(QOVNode& node) override;
    void nodeOutputDidDrain(QOVNode& node) override;
    void nodeDidSpliceInput(QOVNode& node) override;
    void nodeDidSpliceOutput(QOVNode& node) override;
    void nodeIsLingering(QOVNode& node) override;

    std::unique_ptr<QOVFilterStream> makeFilterStream(QOVFilterStreamType type);
    QOVNode* otherNode(const QOVFilterStream& stream) const;
    QOVNode* nodeOf(const QOVFilterStream& stream) const;
    QOVNode* peerOf(const QOVNode& node) const;
    QOVNode* nodeAt(int slot) const;
    void noteActivity();
    // Whenever a node's output has drained, until it has happened: the switch to
    // splice pipes.
    void spliceWhenPassedThrough();
    // A pipe neither of whose nodes uses it any more is closed.
    void releaseUnusedPipes();
    void scheduleFeed(QOVNode* node, Feed feed);
    void deliverVerdict(const std::string& brokerToken, const Verdict& verdict);
    // The engine threw where bytes or a verdict may be lost: the connection ends.
    void engineFailed();
    bool lookUp(uint32_t token, const char* address, LYRQueryType type);
    void endConnection();
    // From the first stream that closes on: the relay lives on only while bytes move.
    void watchHalfOpen();
    void armHalfOpenTimer(std::chrono::microseconds delay);
    void halfOpenTimerFired();

    QOVProxyCollaborators collaborators_;
    foundation::RunLoop& loop_;
    QOVProxyOptions options_;
    std::thread::id loopThread_;
    std::unique_ptr<EngineAdapter> webFilter_;
    std::unique_ptr<QOVNode> localNode_;
    std::unique_ptr<QOVNode> remoteNode_;
    // The directions' splice pipes, by the node that fills them: [local, remote].
    std::unique_ptr<QOVSplicePipe> pipes_[2];
    bool spliced_ = false;
    std::map<std::string, uint32_t> filterRequestTokenDictionary_;
    std::function<void(QOVProxy&)> validObserver_;
    // At most one deferred feed of each kind per node: [local, remote][filter, output].
    bool feedPending_[2][2] = {};
    bool isPrivateIP_ = false;
    bool valid_ = true;
    // Set while one side has closed; lastActivity_ is the monotonic time bytes last
    // went into or out of the engine since then.
    bool halfOpen_ = false;
    foundation::RunLoop::Usec lastActivity_ = 0;
    foundation::EventSource halfOpenTimer_;
    // Closes the browser side's input once its lingering has lasted long enough.
    foundation::EventSource lingerTimer_;
};

}  // namespace webd
