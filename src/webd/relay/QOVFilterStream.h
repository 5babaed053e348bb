// One hand of one connection's engine as a stream for a socket node: the client hand
// for the browser side, the server hand for the server side. The engine is reached only
// through its adapter (webd/engine), which also holds the rule for an engine that
// throws. The delegate hears when bytes went into or out of the engine, synchronously,
// so that it can wake the other node. Loop thread only; the engine is not owned and
// outlives the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "webd/engine/EngineAdapter.h"

namespace webd {

enum QOVFilterStreamType : int {
    QOVFilterStreamType_Client = 4,
    QOVFilterStreamType_Server = 8,
};

class QOVFilterStream;

class QOVFilterStreamDelegate {
  public:
    virtual ~QOVFilterStreamDelegate() = default;
    virtual void inputActivityDidOccurOnFilterStream(QOVFilterStream& stream) = 0;
    virtual void outputActivityDidOccurOnFilterStream(QOVFilterStream& stream) = 0;
};

class QOVFilterStream {
  public:
    // Null (and "Unable to create a filter stream object." logged) for a null engine or
    // a type other than 4 and 8.
    static std::unique_ptr<QOVFilterStream> create(EngineAdapter* engine, int type,
                                                   QOVFilterStreamDelegate* delegate);
    static std::unique_ptr<QOVFilterStream> clientFilterStream(EngineAdapter* engine,
                                                               QOVFilterStreamDelegate* delegate);
    static std::unique_ptr<QOVFilterStream> serverFilterStream(EngineAdapter* engine,
                                                               QOVFilterStreamDelegate* delegate);

    bool needsInput() { return engine_.needsInput(hand_); }
    bool hasOutput() { return engine_.hasOutput(hand_); }
    // Count the engine took; notifies input activity when it took at least one byte.
    size_t inputBuf(const char* data, size_t length);
    // Count the engine handed out; notifies output activity when at least one byte.
    size_t outputToBuf(char* buffer, size_t capacity);
    // Tells the engine this direction's peer ended; always notifies input activity.
    void eos();
    bool isEos() { return engine_.isEos(hand_); }
    size_t bytesAvailable() { return engine_.bytesAvailable(hand_); }
    // What the engine holds ready for the other side.
    size_t cachedDataSize() { return engine_.cachedDataSize(hand_); }

    std::string description() const;

    int filterType() const { return type_; }
    EngineAdapter* webEngine() const { return &engine_; }
    QOVFilterStreamDelegate* delegate() const { return delegate_; }
    void setDelegate(QOVFilterStreamDelegate* delegate) { delegate_ = delegate; }

  private:
    QOVFilterStream(EngineAdapter& engine, int type, QOVFilterStreamDelegate* delegate)
        : engine_(engine),
          type_(type),
          hand_(type == QOVFilterStreamType_Client ? EngineHand::Client : EngineHand::Server),
          delegate_(delegate) {}

    EngineAdapter& engine_;
    int type_;
    EngineHand hand_;
    QOVFilterStreamDelegate* delegate_;
};

}  // namespace webd
