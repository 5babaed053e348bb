#include "webd/relay/QOVFilterStream.h"

#include <cstdio>

#include "services/log/Logger.h"
#include "webengine/qov_web_engine.h"

namespace webd {

namespace {

constexpr QOVWebEngineDispatch kClientDispatch = {
    QOVclientNeedsInput, QOVclientInput, QOVclientHasOutput,      QOVclientOutput,
    QOVclientEos,        QOVclientIsEos, QOVclientBytesAvailable, QOVserverBytesAvailable,
};

constexpr QOVWebEngineDispatch kServerDispatch = {
    QOVserverNeedsInput, QOVserverInput, QOVserverHasOutput,      QOVserverOutput,
    QOVserverEos,        QOVserverIsEos, QOVserverBytesAvailable, QOVclientBytesAvailable,
};

void logError(const char* text) {
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text);
}

// Runs an engine call; on any exception logs `text` and answers `fallback`.
template <typename Fn, typename T>
T guarded(const char* text, T fallback, Fn&& fn) {
    try {
        return fn();
    } catch (...) {
        logError(text);
        return fallback;
    }
}

}  // namespace

std::unique_ptr<QOVFilterStream> QOVFilterStream::create(void* engine, int type,
                                                         QOVFilterStreamDelegate* delegate) {
    const QOVWebEngineDispatch* dispatch = type == QOVFilterStreamType_Client   ? &kClientDispatch
                                           : type == QOVFilterStreamType_Server ? &kServerDispatch
                                                                                : nullptr;
    if (!dispatch) {
        logError("Unable to create a filter stream object.");
        return nullptr;
    }
    return withDispatch(engine, type, *dispatch, delegate);
}

std::unique_ptr<QOVFilterStream> QOVFilterStream::withDispatch(void* engine, int type,
                                                               const QOVWebEngineDispatch& dispatch,
                                                               QOVFilterStreamDelegate* delegate) {
    if (!engine || (type != QOVFilterStreamType_Client && type != QOVFilterStreamType_Server)) {
        logError("Unable to create a filter stream object.");
        return nullptr;
    }
    return std::unique_ptr<QOVFilterStream>(new QOVFilterStream(engine, type, &dispatch, delegate));
}

std::unique_ptr<QOVFilterStream> QOVFilterStream::clientFilterStream(
    void* engine, QOVFilterStreamDelegate* delegate) {
    return create(engine, QOVFilterStreamType_Client, delegate);
}

std::unique_ptr<QOVFilterStream> QOVFilterStream::serverFilterStream(
    void* engine, QOVFilterStreamDelegate* delegate) {
    return create(engine, QOVFilterStreamType_Server, delegate);
}

// An exception escaping these two would end the process; they answer "no" instead.
bool QOVFilterStream::needsInput() {
    return guarded("Exception occured needsInput", false,
                   [&] { return dispatch_->needsInput(engine_); });
}

bool QOVFilterStream::hasOutput() {
    return guarded("Exception occured hasOutput", false,
                   [&] { return dispatch_->hasOutput(engine_); });
}

size_t QOVFilterStream::inputBuf(const char* data, size_t length) {
    size_t taken = 0;
    try {
        taken = dispatch_->input(engine_, data, length);
    } catch (...) {
        logError("Something awful happened when feeding the webEngine");
        if (delegate_) delegate_->dataLossDidOccurOnFilterStream(*this);
        return taken;
    }
    if (taken > 0 && delegate_) delegate_->inputActivityDidOccurOnFilterStream(*this);
    return taken;
}

size_t QOVFilterStream::outputToBuf(char* buffer, size_t capacity) {
    size_t moved = 0;
    try {
        moved = dispatch_->output(engine_, buffer, capacity);
    } catch (...) {
        logError("Exception on webEnginer->clientOutput");
        if (delegate_) delegate_->dataLossDidOccurOnFilterStream(*this);
        return moved;
    }
    if (moved > 0 && delegate_) delegate_->outputActivityDidOccurOnFilterStream(*this);
    return moved;
}

void QOVFilterStream::eos() {
    try {
        dispatch_->eos(engine_);
    } catch (...) {
        logError("Exception on webEngine->clientEos");
    }
    if (delegate_) delegate_->inputActivityDidOccurOnFilterStream(*this);
}

bool QOVFilterStream::isEos() {
    return guarded("Exception occured isEos", false, [&] { return dispatch_->isEos(engine_); });
}

size_t QOVFilterStream::bytesAvailable() {
    return guarded("Exception on webEngine->clientBytesAvailable", size_t{0},
                   [&] { return dispatch_->bytesAvailable(engine_); });
}

size_t QOVFilterStream::cachedDataSize() {
    return guarded("Exception on webEngine->serverBytesAvailable", size_t{0},
                   [&] { return dispatch_->otherBytesAvailable(engine_); });
}

std::string QOVFilterStream::description() const {
    char text[96];
    std::snprintf(text, sizeof text, "<QOVFilterStream: %p> %s", static_cast<const void*>(this),
                  type_ == QOVFilterStreamType_Client ? "QOVFilterStreamType_Client"
                                                      : "QOVFilterStreamType_Server");
    return text;
}

}  // namespace webd
