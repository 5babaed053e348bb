/*
 * Passes bytes between a caller's buffers and one hand of an engine, then tells the delegate. Both
 * named factories go through create, whose check lets the constructor bind the engine as a
 * reference. Transfers call the engine first, so the delegate sees its new state.
 */
#include "webd/relay/QOVFilterStream.h"

#include <cstdio>

#include "services/log/Logger.h"

namespace webd {

std::unique_ptr<QOVFilterStream> QOVFilterStream::create(EngineAdapter* engine, int type,
                                                         QOVFilterStreamDelegate* delegate) {
    // Types are compared whole, not as flags: 12 (4 | 8) is refused. A null delegate passes, so
    // every notification tests for it.
    if (!engine || (type != QOVFilterStreamType_Client && type != QOVFilterStreamType_Server)) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "Unable to create a filter stream object.");
        return nullptr;
    }
    return std::unique_ptr<QOVFilterStream>(new QOVFilterStream(*engine, type, delegate));
}

std::unique_ptr<QOVFilterStream> QOVFilterStream::clientFilterStream(
    EngineAdapter* engine, QOVFilterStreamDelegate* delegate) {
    return create(engine, QOVFilterStreamType_Client, delegate);
}

std::unique_ptr<QOVFilterStream> QOVFilterStream::serverFilterStream(
    EngineAdapter* engine, QOVFilterStreamDelegate* delegate) {
    return create(engine, QOVFilterStreamType_Server, delegate);
}

size_t QOVFilterStream::inputBuf(const char* data, size_t length) {
    size_t taken = engine_.input(hand_, data, length);
    // If 6 of 10 bytes are taken, the delegate hears once and the caller must keep the other 4.
    if (taken > 0 && delegate_) delegate_->inputActivityDidOccurOnFilterStream(*this);
    return taken;
}

size_t QOVFilterStream::outputToBuf(char* buffer, size_t capacity) {
    size_t moved = engine_.output(hand_, buffer, capacity);
    if (moved > 0 && delegate_) delegate_->outputActivityDidOccurOnFilterStream(*this);
    return moved;
}

void QOVFilterStream::eos() {
    engine_.eos(hand_);
    // Without this wake-up the other node might not look at isEos again and close its output.
    if (delegate_) delegate_->inputActivityDidOccurOnFilterStream(*this);
}

std::string QOVFilterStream::description() const {
    char text[96];
    // Anything but Client prints as Server, which holds because create admits only these two.
    std::snprintf(text, sizeof text, "<QOVFilterStream: %p> %s", static_cast<const void*>(this),
                  type_ == QOVFilterStreamType_Client ? "QOVFilterStreamType_Client"
                                                      : "QOVFilterStreamType_Server");
    return text;
}

}  // namespace webd
