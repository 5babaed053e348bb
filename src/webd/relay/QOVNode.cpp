#include "webd/relay/QOVNode.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "services/log/Logger.h"

namespace webd {

namespace {

// One read block per thread (each loop has its own thread): reads never nest, since
// everything the engine triggers while taking bytes is deferred to the loop.
char* readBlock() {
    thread_local std::unique_ptr<char[]> block =
        std::make_unique_for_overwrite<char[]>(kRelayBlockSize);
    return block.get();
}

// The staging block for output, shared like the read block: a node's feedOutputStream
// never runs inside another's, and the block is empty again when it returns.
QOVSHBuffer& writeBlock() {
    thread_local QOVSHBuffer block(kRelayBlockSize);
    return block;
}

}  // namespace

std::unique_ptr<QOVNode> QOVNode::withNativeSocketHandle(foundation::UniqueFd fd,
                                                         std::unique_ptr<QOVFilterStream> filter,
                                                         foundation::RunLoop& loop) {
    if (!filter) return nullptr;  // fd closes here
    SocketStreamPair pair = SocketStreamPair::withSocket(std::move(fd), loop);
    if (!pair) return nullptr;
    return withStreams(std::move(pair.input), std::move(pair.output), std::move(filter));
}

std::unique_ptr<QOVNode> QOVNode::withStreams(std::unique_ptr<SocketStream> input,
                                              std::unique_ptr<SocketStream> output,
                                              std::unique_ptr<QOVFilterStream> filter) {
    if (!input || !output || !filter) return nullptr;
    return std::unique_ptr<QOVNode>(
        new QOVNode(std::move(input), std::move(output), std::move(filter)));
}

QOVNode::QOVNode(std::unique_ptr<SocketStream> input, std::unique_ptr<SocketStream> output,
                 std::unique_ptr<QOVFilterStream> filter)
    : filterStream_(std::move(filter)) {
    setInputStream(std::move(input));
    setOutputStream(std::move(output));
}

QOVNode::~QOVNode() {
    observer_ = nullptr;
    setInputStream(nullptr);
    setOutputStream(nullptr);
}

int QOVNode::nativeSocketConnectionForStream(const SocketStream* stream) {
    if (!stream) return 0;
    int fd = stream->nativeSocket();
    return fd < 0 ? 0 : fd;
}

void QOVNode::setBlockSize(size_t size) {
    blockSize_ = size == 0 || size > kRelayBlockSize ? kRelayBlockSize : size;
}

void QOVNode::open() {
    if (inputStream_) inputStream_->open();
    if (outputStream_) outputStream_->open();
    int fd = nativeSocketConnectionForStream(outputStream_.get());
    if (fd > 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

void QOVNode::replaceStream(std::unique_ptr<SocketStream>& slot,
                            std::unique_ptr<SocketStream> stream) {
    if (slot == stream) return;
    if (slot) {
        // Closing the stream shuts the socket down in its direction first.
        std::unique_ptr<SocketStream> old = std::move(slot);
        old->setDelegate(nullptr);
        old->close();
        updateStreamCountValue(StreamCountDown);
    }
    slot = std::move(stream);
    if (slot) {
        slot->setDelegate(this);
        updateStreamCountValue(StreamCountUp);
    }
}

void QOVNode::setInputStream(std::unique_ptr<SocketStream> stream) {
    if (!stream && inputPipe_) {
        // Before the count changes: the proxy may look at the pipe then.
        inputPipe_->finish();
        inputPipe_ = nullptr;
    }
    replaceStream(inputStream_, std::move(stream));
    if (!inputStream_) {
        pendingInput_.clear();
        inputPaused_ = false;
    }
}

void QOVNode::setOutputStream(std::unique_ptr<SocketStream> stream) {
    if (!stream) outputPipe_ = nullptr;
    replaceStream(outputStream_, std::move(stream));
    if (!outputStream_) outBuffer_.reset();
    if (!outputStream_ && discarding_ && inputStream_ && observer_)
        observer_->nodeIsLingering(*this);
}

bool QOVNode::spliceInputInto(QOVSplicePipe* pipe) {
    inputPipe_ = inputStream_ && pendingInput_.empty() ? pipe : nullptr;
    return inputPipe_ != nullptr;
}

bool QOVNode::spliceOutputFrom(QOVSplicePipe* pipe) {
    if (outBuffer_ && outBuffer_->isEmpty()) outBuffer_.reset();
    outputPipe_ = outputStream_ && !outBuffer_ ? pipe : nullptr;
    return outputPipe_ != nullptr;
}

size_t QOVNode::bytesHeld() const {
    char* unused;
    return pendingInput_.size() + (outBuffer_ ? outBuffer_->readBuf(&unused) : 0);
}

void QOVNode::updateStreamCountValue(StreamCountChange change) {
    if (change == StreamCountDown && connectionStreamCount_ > 0) --connectionStreamCount_;
    if (change == StreamCountUp) ++connectionStreamCount_;
    if (observer_) observer_->nodeStreamCountDidChange(*this, connectionStreamCount_);
    if (connectionStreamCount_ >= 3)
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   "Error: Stream Count has exceeded the max count of 2");
}

void QOVNode::eosOnce() {
    if (eosSent_) return;
    eosSent_ = true;
    filterStream_->eos();
}

// The engine takes no more input for now: while it holds much for a verdict, or waits
// for its pipeline to drain. Reading pauses, the bytes stay in the socket, and the
// proxy feeds the node again once bytes leave the engine. Only when nothing the peer
// sends can reach anyone any more does reading stop for good, so that the peer's
// bytes (and its end) are not left unread for ever.
void QOVNode::inputNotNeeded() {
    if (!refusalLogged_) {
        refusalLogged_ = true;
        std::string text =
            description() + " Somewhat to our surprise - the filter has stopped accepting data!";
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
    }
    pauseInput();
}

void QOVNode::pauseInput() {
    if (observer_ && observer_->nodeInputIsOver(*this)) {
        stopReading();
        return;
    }
    inputPaused_ = true;
}

void QOVNode::stopReading() {
    if (!inputStream_) return;
    if (!lingers_) {
        setInputStream(nullptr);
        return;
    }
    eosOnce();
    inputPaused_ = false;
    if (!discarding_) {
        discarding_ = true;
        if (inputPipe_) {
            inputPipe_->finish();
            inputPipe_ = nullptr;
        }
        pendingInput_.clear();
        if (!outputStream_ && observer_) observer_->nodeIsLingering(*this);
    }
    dropInput();
}

// Reads what the peer sent and drops it; the input closes at the peer's end of stream
// (an event) or once the bound is passed.
void QOVNode::dropInput() {
    while (inputStream_ && inputStream_->hasBytesAvailable()) {
        ssize_t n = inputStream_->read(readBlock(), blockSize_);
        if (n < 1) return;
        discarded_ += static_cast<size_t>(n);
        if (discarded_ > kRelayLingerBytes) setInputStream(nullptr);
    }
}

// Offers the bytes kept from an earlier round; true when all of them were taken.
bool QOVNode::offerPendingInput() {
    if (!filterStream_->needsInput()) {
        inputNotNeeded();
        return false;
    }
    if (filterStream_->cachedDataSize() > kRelayBackPressureLimit) return false;
    size_t taken = filterStream_->inputBuf(pendingInput_.data(), pendingInput_.size());
    if (taken > pendingInput_.size()) taken = pendingInput_.size();
    pendingInput_.erase(0, taken);
    return pendingInput_.empty();
}

void QOVNode::feedFilter() {
    if (discarding_) return dropInput();
    inputPaused_ = false;
    if (inputPipe_ && feedInputPipe()) return;
    for (;;) {
        if (!inputStream_) return;
        if (!pendingInput_.empty()) {
            if (!offerPendingInput()) return;
            continue;
        }
        if (!inputStream_->hasBytesAvailable()) return;
        if (!filterStream_->needsInput()) return inputNotNeeded();
        if (filterStream_->cachedDataSize() > kRelayBackPressureLimit) return;
        char* block = readBlock();
        ssize_t n = inputStream_->read(block, blockSize_);
        if (n < 1) return;
        size_t taken = filterStream_->inputBuf(block, static_cast<size_t>(n));
        if (taken < static_cast<size_t>(n)) {
            pendingInput_.assign(block + taken, static_cast<size_t>(n) - taken);
            return;
        }
    }
}

// The pipe takes what the socket holds as far as it has room. A full pipe pauses
// reading, exactly as an engine that takes no more: the other side's draining feeds
// this side again.
bool QOVNode::feedInputPipe() {
    for (unsigned blocks = 0;;) {
        if (!inputStream_) return true;
        if (inputPipe_->refused()) {
            inputPipe_ = nullptr;
            return false;
        }
        if (inputPipe_->room() == 0) {
            pauseInput();
            return true;
        }
        if (!inputStream_->hasBytesAvailable()) return true;
        ssize_t n = inputStream_->readInto(*inputPipe_, inputPipe_->room());
        if (n == kSpliceRefused) {
            std::string text = description() + " cannot splice its input; relaying it as before";
            zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", text.c_str());
            inputPipe_->refuse();
            inputPipe_ = nullptr;
            return false;
        }
        if (n > 0) {
            // The other side drains the pipe in the same call; once it has, its
            // draining has this side fed again from the loop, so that a bulk transfer
            // leaves the loop to the other connections every few blocks.
            if (observer_) observer_->nodeDidSpliceInput(*this);
            if (++blocks == kRelaySplicedBlocksPerPass) return true;
            continue;
        }
        // Still readable after "nothing now": the pipe had no slot left.
        if (n == 0 && inputStream_ && inputStream_->hasBytesAvailable()) pauseInput();
        return true;
    }
}

bool QOVNode::drainOutputPipe() {
    QOVSplicePipe& pipe = *outputPipe_;
    while (pipe.held() > 0) {
        if (!outputStream_ || !outputStream_->hasSpaceAvailable()) return true;
        ssize_t n = outputStream_->writeFrom(pipe, pipe.held());
        if (n == kSpliceRefused) {
            leaveOutputPipe();
            return false;
        }
        if (n > 0) {
            if (observer_) observer_->nodeDidSpliceOutput(*this);
            continue;
        }
        if (n < 0) logWriteError();
        return true;
    }
    if (pipe.refused()) {
        // The other side went back to the engine: its output follows from there.
        outputPipe_ = nullptr;
        return false;
    }
    // The peer's end follows everything that came before it, as from the engine.
    if (pipe.finished() && outputStream_) setOutputStream(nullptr);
    return true;
}

void QOVNode::logWriteError() const {
    std::string text = description() +
                       "ERROR! encountered an error while writing to outputstream| error:" +
                       std::strerror(outputStream_->streamError());
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
}

void QOVNode::leaveOutputPipe() {
    std::string text = description() + " cannot splice its output; relaying it as before";
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", text.c_str());
    QOVSplicePipe& pipe = *outputPipe_;
    pipe.refuse();
    outputPipe_ = nullptr;
    // The pipe never holds more than a block, and no output waits while splicing.
    outBuffer_ = std::make_unique<QOVSHBuffer>(blockSize_);
    char* space;
    size_t room = outBuffer_->writeBuf(&space);
    outBuffer_->bytesWritten(pipe.takeHeld(space, room));
    if (observer_) observer_->nodeDidSpliceOutput(*this);
}

void QOVNode::feedOutputStream() {
    if (outputPipe_ && drainOutputPipe()) return;
    bool stalled = false;
    // Output is staged in the thread's block and written from there; only what the
    // socket does not take moves into a buffer of the node's own, so an exchange that
    // goes out whole costs no allocation.
    QOVSHBuffer& staging = writeBlock();
    for (;;) {
        QOVSHBuffer& buffer = outBuffer_ ? *outBuffer_ : staging;
        size_t available = filterStream_->bytesAvailable();
        size_t waiting = buffer.readBuf(nullptr);
        if (available == 0 && waiting == 0) break;
        if (!outputStream_ || !outputStream_->hasSpaceAvailable()) break;
        if (available > 0) {
            char* space;
            // Never more than the engine reports available: what it holds back for a
            // verdict is not the relay's to take, however much room there is.
            size_t room = std::min({buffer.writeBuf(&space), blockSize_ - waiting, available});
            if (room > 0) {
                size_t moved = filterStream_->outputToBuf(space, room);
                buffer.bytesWritten(moved > room ? room : moved);
                if (moved == 0 && waiting == 0) {
                    // Output reported yet none handed out: going round again would spin.
                    stalled = true;
                    break;
                }
            }
        }
        char* data;
        size_t pending = buffer.readBuf(&data);
        if (pending == 0) break;
        ssize_t written = outputStream_->write(data, pending);
        if (written == 0) break;
        if (written < 0) {
            logWriteError();
            break;
        }
        buffer.bytesRead(static_cast<size_t>(written));
    }
    if (!staging.isEmpty()) keepStagedOutput(staging);
    bool drained = !outBuffer_ || outBuffer_->isEmpty();
    if (drained) outBuffer_.reset();

    if (stalled) {
        if (++stalledOutputRounds_ >= kRelayMaxStalledOutputRounds) {
            std::string text =
                description() +
                " the filter reports output it never hands out; ending the connection";
            zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
            if (observer_) observer_->nodeMustEndConnection(*this);
            return;
        }
        if (observer_) observer_->nodeOutputDidStall(*this);
        return;
    }
    stalledOutputRounds_ = 0;
    if (drained && outputStream_ && filterStream_->isEos())
        setOutputStream(nullptr);
    else if (drained && observer_)
        observer_->nodeOutputDidDrain(*this);
}

void QOVNode::keepStagedOutput(QOVSHBuffer& staging) {
    char* data;
    size_t n = staging.readBuf(&data);
    if (outputStream_) {
        outBuffer_ = std::make_unique<QOVSHBuffer>(blockSize_);
        char* space;
        outBuffer_->writeBuf(&space);
        std::memcpy(space, data, n);
        outBuffer_->bytesWritten(n);
    }
    staging.bytesRead(n);
}

void QOVNode::finishInput() {
    if (inputStream_) {
        eosOnce();
        stopReading();
    }
    feedOutputStream();
}

void QOVNode::reset() {
    if (outputStream_)
        outputStream_->resetOnClose();
    else if (inputStream_)
        inputStream_->resetOnClose();
    closeBothWays();
}

void QOVNode::closeBothWays() {
    setInputStream(nullptr);
    setOutputStream(nullptr);
}

void QOVNode::streamHandleEvent(SocketStream& stream, StreamEvent event) {
    bool isInput = &stream == inputStream_.get();
    switch (event) {
        case StreamEventOpenCompleted:
            opened_ = true;
            break;
        case StreamEventHasBytesAvailable:
            feedFilter();
            break;
        case StreamEventHasSpaceAvailable:
            feedOutputStream();
            break;
        case StreamEventErrorOccurred:
            // A socket error reaches both halves; each closes its own, and the engine
            // hears of the end of this peer's stream once.
            if (isInput) {
                feedFilter();
                eosOnce();
                setInputStream(nullptr);
            } else {
                setOutputStream(nullptr);
            }
            break;
        case StreamEventEndEncountered:
            if (isInput) {
                feedOutputStream();
                eosOnce();
                setInputStream(nullptr);
                // The engine may finish this peer's direction at its end (a client
                // that left mid-request is owed nothing): the output closes then.
                feedOutputStream();
            } else {
                setOutputStream(nullptr);
            }
            break;
        default:
            break;
    }
}

std::string QOVNode::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<QOVNode: %p> %s csc:%u", static_cast<const void*>(this),
                  typeId_.c_str(), connectionStreamCount_);
    return text;
}

}  // namespace webd
