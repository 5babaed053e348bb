// One side of a relayed connection: the browser's socket or the socket to the server,
// as a pair of socket streams joined to one direction of the connection's engine
// through a filter stream. The node reads what its peer sends into the engine and
// writes what the engine releases for its peer, through an output buffer that exists
// only while output waits. It counts its open streams (0..2) and tells its observer of
// every change, so that the proxy can see when a side has closed.
//
// Once the engine has let the connection through for good, the proxy may give the
// node splice pipes: the peer's bytes then go into the input pipe toward the other
// side, and what the peer receives comes out of the output pipe, neither through the
// engine. Where the kernel refuses to splice, the node goes back to the engine, after
// what the pipe holds. Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "webd/relay/QOVFilterStream.h"
#include "webd/relay/QOVSHBuffer.h"
#include "webd/relay/QOVSplicePipe.h"
#include "webd/relay/RelayLimits.h"
#include "webd/relay/SocketStream.h"

namespace webd {

class QOVNode;

class QOVNodeObserver {
  public:
    virtual ~QOVNodeObserver() = default;
    // After every change of the stream count, once per change.
    virtual void nodeStreamCountDidChange(QOVNode& node, unsigned count) = 0;
    // The engine reported output for this node's peer and handed none out; the node
    // asks to be fed again from the loop.
    virtual void nodeOutputDidStall(QOVNode& node) = 0;
    // The node cannot go on (the engine stays stuck); the whole connection must end.
    virtual void nodeMustEndConnection(QOVNode& node) = 0;
    // Asked when the engine takes no more of this node's input for now: whether what
    // the peer sends can no longer reach anyone (the other side's output is gone).
    // Then the node stops reading for good; otherwise it only pauses until fed again.
    virtual bool nodeInputIsOver(QOVNode& node) = 0;
    // Everything the engine handed out for the peer has gone to its socket and no
    // output waits in the node.
    virtual void nodeOutputDidDrain(QOVNode& node) = 0;
    // The peer's bytes went into the node's input pipe: the other side may send them,
    // even from inside this call.
    virtual void nodeDidSpliceInput(QOVNode& node) = 0;
    // Bytes left the node's output pipe for its peer: the other side may read again.
    virtual void nodeDidSpliceOutput(QOVNode& node) = 0;
    // A lingering node has shut its output down and drops what its peer still sends:
    // its input is to be closed after kRelayLingerTimeout at the latest.
    virtual void nodeIsLingering(QOVNode& node) = 0;
};

class QOVNode : private StreamDelegate {
  public:
    // Streams on an accepted descriptor; null (the descriptor closed) when the streams
    // cannot be made or no filter stream is given.
    static std::unique_ptr<QOVNode> withNativeSocketHandle(foundation::UniqueFd fd,
                                                           std::unique_ptr<QOVFilterStream> filter,
                                                           foundation::RunLoop& loop);
    // Null unless both streams are given.
    static std::unique_ptr<QOVNode> withStreams(std::unique_ptr<SocketStream> input,
                                                std::unique_ptr<SocketStream> output,
                                                std::unique_ptr<QOVFilterStream> filter);
    ~QOVNode() override;

    // The descriptor behind a stream, 0 when there is none.
    static int nativeSocketConnectionForStream(const SocketStream* stream);

    void open();
    void feedFilter();
    void feedOutputStream();

    // Replace a stream; null closes the current one (shutting the socket down in its
    // direction). The count rises for a new stream and falls for null.
    void setInputStream(std::unique_ptr<SocketStream> stream);
    void setOutputStream(std::unique_ptr<SocketStream> stream);
    // Ends the node with a reset of its socket (the peer sees a failure).
    void reset();
    // Closes both streams (the connection is given up).
    void closeBothWays();
    // The peer can send nothing more that matters: tell the engine, stop reading, and
    // let the output close once the engine has nothing more for the peer.
    void finishInput();
    // Once nothing more is read for the engine, the node reads on and drops what its
    // peer sends (at most kRelayLingerBytes) until the peer's end of stream, instead
    // of closing its input with bytes unread. For the browser's side: a reset there
    // would lose what the browser has not read yet.
    void setLingers(bool lingers) { lingers_ = lingers; }
    // Whether the node drops its peer's bytes.
    bool discardsInput() const { return discarding_; }

    // From now on the peer's bytes go into `pipe`, no longer into the engine. Borrowed:
    // the owner keeps the pipe while the node may use it. False (and null taken) unless
    // input is open and none waits for the engine.
    bool spliceInputInto(QOVSplicePipe* pipe);
    // From now on what the peer receives comes out of `pipe`, and out of the engine
    // only after the pipe has been given up. False (and null taken) unless output is
    // open and none waits.
    bool spliceOutputFrom(QOVSplicePipe* pipe);
    bool splicesInput() const { return inputPipe_ != nullptr; }
    bool splicesOutput() const { return outputPipe_ != nullptr; }
    // Bytes the node holds outside the engine and the pipes: the peer's bytes the
    // engine did not take, output the socket did not take.
    size_t bytesHeld() const;

    SocketStream* inputStream() const { return inputStream_.get(); }
    SocketStream* outputStream() const { return outputStream_.get(); }
    QOVFilterStream& filterStream() const { return *filterStream_; }
    unsigned connectionStreamCount() const { return connectionStreamCount_; }
    const std::string& typeId() const { return typeId_; }
    void setTypeId(std::string typeId) { typeId_ = std::move(typeId); }
    void setObserver(QOVNodeObserver* observer) { observer_ = observer; }
    // Bytes per read and per write, at most kRelayBlockSize.
    void setBlockSize(size_t size);
    size_t blockSize() const { return blockSize_; }
    // Whether an output buffer is held (only while output waits).
    bool holdsOutputBuffer() const { return outBuffer_ != nullptr; }
    // Whether a stream reported that it opened (for an outgoing socket: connected).
    bool hasOpened() const { return opened_; }
    // Whether reading waits because the engine took no more input: bytes the peer
    // sent stay in the socket until feedFilter finds the engine taking them again.
    bool inputPaused() const { return inputPaused_; }

    std::string description() const;

  private:
    enum StreamCountChange { StreamCountDown = 16, StreamCountUp = 17 };

    QOVNode(std::unique_ptr<SocketStream> input, std::unique_ptr<SocketStream> output,
            std::unique_ptr<QOVFilterStream> filter);
    void streamHandleEvent(SocketStream& stream, StreamEvent event) override;
    void updateStreamCountValue(StreamCountChange change);
    void replaceStream(std::unique_ptr<SocketStream>& slot, std::unique_ptr<SocketStream> stream);
    void eosOnce();
    void inputNotNeeded();
    // Reading waits until fed again, or stops for good where nothing it brings can
    // reach anyone any more.
    void pauseInput();
    // Nothing more is read for the engine: the input closes, or, for a lingering
    // node, drops what comes.
    void stopReading();
    void dropInput();
    // The splice halves of feedFilter and feedOutputStream; false once the node has
    // left its pipe and the engine's path takes over.
    bool feedInputPipe();
    bool drainOutputPipe();
    // The kernel refused to splice to the peer: what the pipe holds moves into the
    // output buffer, ahead of anything the engine hands out.
    void leaveOutputPipe();
    void logWriteError() const;
    bool offerPendingInput();
    // Moves output the socket did not take out of the thread's staging block.
    void keepStagedOutput(QOVSHBuffer& staging);

    std::unique_ptr<SocketStream> inputStream_;
    std::unique_ptr<SocketStream> outputStream_;
    std::unique_ptr<QOVFilterStream> filterStream_;
    std::unique_ptr<QOVSHBuffer> outBuffer_;
    QOVSplicePipe* inputPipe_ = nullptr;
    QOVSplicePipe* outputPipe_ = nullptr;
    // Bytes read from the peer that the engine has not taken yet; offered first.
    std::string pendingInput_;
    std::string typeId_;
    QOVNodeObserver* observer_ = nullptr;
    size_t blockSize_ = kRelayBlockSize;
    unsigned connectionStreamCount_ = 0;
    unsigned stalledOutputRounds_ = 0;
    bool eosSent_ = false;
    bool opened_ = false;
    bool refusalLogged_ = false;
    bool inputPaused_ = false;
    bool lingers_ = false;
    bool discarding_ = false;
    size_t discarded_ = 0;
};

}  // namespace webd
