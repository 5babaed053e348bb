// A connected TCP socket seen as a pair of byte streams on a RunLoop: an input half
// that reads what the peer sends and an output half that writes to it.
//
// Both halves share one non-blocking descriptor and one I/O source. Each half tells
// its delegate about events from the loop, never from inside the call that caused
// them:
//   OpenCompleted      the half is open (for an outgoing socket: once connected)
//   HasBytesAvailable  input: bytes may be read. It comes again only after the reader
//                      drained the socket (a read that came back short or empty), so a
//                      reader that holds back is not woken again and again.
//   HasSpaceAvailable  output: bytes may be written. The socket is watched for space
//                      only after a write could not take everything.
//   ErrorOccurred      the socket failed (a failed read, write or connect, a reset):
//                      both open halves receive it.
//   EndEncountered     input: the peer ended its stream (a read of 0 bytes).
//
// Writes never raise SIGPIPE. Closing a half shuts the socket down in that direction;
// the descriptor is closed with the second half. Loop thread only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "webd/relay/QOVSplicePipe.h"

namespace webd {

// What readInto and writeFrom answer when the kernel cannot splice the socket: nothing
// moved and the stream is as it was, so the caller reads and writes instead.
inline constexpr ssize_t kSpliceRefused = -2;

enum StreamEvent : unsigned {
    StreamEventOpenCompleted = 1,
    StreamEventHasBytesAvailable = 2,
    StreamEventHasSpaceAvailable = 4,
    StreamEventErrorOccurred = 8,
    StreamEventEndEncountered = 16,
};

class SocketStream;
struct SocketCore;

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(SocketStream& stream, StreamEvent event) = 0;
};

class SocketStream {
  public:
    enum class Direction { Input, Output };

    ~SocketStream();  // closes the half
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    Direction direction() const { return direction_; }
    bool isInput() const { return direction_ == Direction::Input; }
    void setDelegate(StreamDelegate* delegate) { delegate_ = delegate; }

    void open();
    // Shuts the socket down in this half's direction; closes the descriptor when the
    // other half is closed too. Idempotent.
    void close();

    // The descriptor behind the half, -1 once closed.
    int nativeSocket() const;
    // errno of the failure that raised ErrorOccurred, 0 when none.
    int streamError() const;

    // Input half.
    bool hasBytesAvailable() const;
    // > 0 bytes read; 0 nothing now or the end (which comes as an event); -1 failure.
    ssize_t read(char* buffer, size_t length);
    // As read, into `pipe` inside the kernel, at most `length` bytes; or kSpliceRefused.
    // With bytes already in the pipe, "nothing now" may mean that the pipe is full
    // rather than the socket empty: the stream then stays readable, and the caller
    // tries again once the pipe has drained.
    ssize_t readInto(QOVSplicePipe& pipe, size_t length);

    // Output half.
    bool hasSpaceAvailable() const;
    // >= 0 bytes taken (0: no space now); -1 failure.
    ssize_t write(const char* data, size_t length);
    // As write, out of `pipe` inside the kernel, at most `length` bytes; or
    // kSpliceRefused.
    ssize_t writeFrom(QOVSplicePipe& pipe, size_t length);

    // Makes the socket end with a reset when its descriptor closes, so that the peer
    // sees a failure rather than an empty answer; the halves then close without
    // shutting the socket down first.
    void resetOnClose();

  private:
    friend struct SocketCore;
    friend class SocketStreamPair;
    SocketStream(std::shared_ptr<SocketCore> core, Direction direction);

    std::shared_ptr<SocketCore> core_;
    Direction direction_;
    StreamDelegate* delegate_ = nullptr;
    bool opened_ = false;
    bool closed_ = false;
};

// Makes the two halves of one socket.
class SocketStreamPair {
  public:
    std::unique_ptr<SocketStream> input;
    std::unique_ptr<SocketStream> output;

    // On a connected socket (an accepted one). The descriptor is made non-blocking.
    static SocketStreamPair withSocket(foundation::UniqueFd fd, foundation::RunLoop& loop);

    // Options set on the new socket before it connects (an exemption mark, say); false
    // abandons the connection.
    using SocketOptionsHook = std::function<bool(int fd)>;

    // A non-blocking connection to a numeric IPv4 or IPv6 address. Empty halves when
    // the address is not numeric, no socket can be made or the hook refuses; a connect
    // that fails later is an ErrorOccurred on both halves.
    static SocketStreamPair connectTo(const std::string& address, uint16_t port,
                                      foundation::RunLoop& loop,
                                      const SocketOptionsHook& hook = {});

    explicit operator bool() const { return input && output; }

  private:
    static SocketStreamPair on(std::shared_ptr<SocketCore> core);
};

}  // namespace webd
