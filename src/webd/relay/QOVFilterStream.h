// One hand of one web engine as a stream for a socket node: the client hand for the
// browser side, the server hand for the server side. The engine is reached only through
// its flat function interface, through a table chosen by direction. Whatever the engine
// throws is caught here, logged and answered with a neutral value; the delegate hears
// when bytes went into or out of the engine, synchronously, so that it can wake the
// other node. Loop thread only; the engine is not owned.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace webd {

enum QOVFilterStreamType : int {
    QOVFilterStreamType_Client = 4,
    QOVFilterStreamType_Server = 8,
};

// The engine's functions for one direction, in this order.
struct QOVWebEngineDispatch {
    bool (*needsInput)(void* engine);
    size_t (*input)(void* engine, const char* data, size_t length);
    bool (*hasOutput)(void* engine);
    size_t (*output)(void* engine, char* buffer, size_t capacity);
    void (*eos)(void* engine);
    bool (*isEos)(void* engine);
    size_t (*bytesAvailable)(void* engine);       // own direction
    size_t (*otherBytesAvailable)(void* engine);  // what waits for the other side
};

class QOVFilterStream;

class QOVFilterStreamDelegate {
  public:
    virtual ~QOVFilterStreamDelegate() = default;
    virtual void inputActivityDidOccurOnFilterStream(QOVFilterStream& stream) = 0;
    virtual void outputActivityDidOccurOnFilterStream(QOVFilterStream& stream) = 0;
    // The engine threw while taking or handing out bytes: bytes of this direction may
    // be lost, so the connection cannot go on.
    virtual void dataLossDidOccurOnFilterStream(QOVFilterStream& stream) = 0;
};

class QOVFilterStream {
  public:
    // Null (and "Unable to create a filter stream object." logged) for a null engine or
    // a type other than 4 and 8.
    static std::unique_ptr<QOVFilterStream> create(void* engine, int type,
                                                   QOVFilterStreamDelegate* delegate);
    static std::unique_ptr<QOVFilterStream> clientFilterStream(void* engine,
                                                               QOVFilterStreamDelegate* delegate);
    static std::unique_ptr<QOVFilterStream> serverFilterStream(void* engine,
                                                               QOVFilterStreamDelegate* delegate);

    // A stream over another implementation of the same eight operations (tests drive a
    // node with a scripted engine this way). `dispatch` must outlive the stream.
    static std::unique_ptr<QOVFilterStream> withDispatch(void* engine, int type,
                                                         const QOVWebEngineDispatch& dispatch,
                                                         QOVFilterStreamDelegate* delegate);

    bool needsInput();
    bool hasOutput();
    // Count the engine took; notifies input activity when it took at least one byte.
    size_t inputBuf(const char* data, size_t length);
    // Count the engine handed out; notifies output activity when at least one byte.
    size_t outputToBuf(char* buffer, size_t capacity);
    // Tells the engine this direction's peer ended; always notifies input activity.
    void eos();
    bool isEos();
    size_t bytesAvailable();
    size_t cachedDataSize();

    std::string description() const;

    int filterType() const { return type_; }
    void* webEngine() const { return engine_; }
    const QOVWebEngineDispatch& webEngineDispatch() const { return *dispatch_; }
    QOVFilterStreamDelegate* delegate() const { return delegate_; }
    void setDelegate(QOVFilterStreamDelegate* delegate) { delegate_ = delegate; }

  private:
    QOVFilterStream(void* engine, int type, const QOVWebEngineDispatch* dispatch,
                    QOVFilterStreamDelegate* delegate)
        : engine_(engine), type_(type), dispatch_(dispatch), delegate_(delegate) {}

    void* engine_;
    int type_;
    const QOVWebEngineDispatch* dispatch_;
    QOVFilterStreamDelegate* delegate_;
};

}  // namespace webd
