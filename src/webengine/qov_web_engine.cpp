/*
 * Turns flat function calls into calls on the engine object behind an untyped handle. Client
 * functions act on the engine's left hand and server functions on its right, while the two
 * end-of-stream questions look at both. A handle comes from newQOVWebEngine() and is usable until
 * it is given to deleteQOVWebEngine().
 */
#include "webengine/qov_web_engine.h"

#include "webengine/WebEngine.h"

namespace {
// The cast is unchecked: a null handle, or one already deleted, is undefined behaviour in every
// function that comes through here.
QOV::WebEngine& engine(void* handle) {
    return *static_cast<QOV::WebEngine*>(handle);
}
}  // namespace

void* newQOVWebEngine() {
    return new QOV::WebEngine();
}

// The cast back to the real type is what lets the destructor run. A null handle is harmless here,
// as deleting null does nothing.
void deleteQOVWebEngine(void* handle) {
    delete static_cast<QOV::WebEngine*>(handle);
}

bool QOVisBroken(void* handle) {
    return engine(handle).isBroken();
}

bool QOVisPassedThrough(void* handle) {
    return engine(handle).isPassedThrough();
}

// A null address is ignored and leaves the engine as it was.
void QOVsetAddress(void* handle, const char* address) {
    if (address != nullptr) engine(handle).setAddress(address);
}

bool QOVclientNeedsInput(void* handle) {
    return engine(handle).left().needsInput();
}
size_t QOVclientInput(void* handle, const char* data, size_t length) {
    return engine(handle).left().input(data, length);
}
void QOVclientEos(void* handle) {
    engine(handle).left().eos();
}
size_t QOVclientBytesAvailable(void* handle) {
    return engine(handle).left().bytesAvailable();
}
bool QOVclientHasOutput(void* handle) {
    return engine(handle).left().hasOutput();
}
size_t QOVclientOutput(void* handle, char* buffer, size_t capacity) {
    return engine(handle).left().output(buffer, capacity);
}
// The answer crosses sides: the client's stream ends when nothing is left for the client and the
// server side takes no more. Held bytes count as output, so an answer awaiting its verdict keeps
// this false even with 0 bytes available.
bool QOVclientIsEos(void* handle) {
    QOV::WebEngine& e = engine(handle);
    return !e.left().hasOutput() && !e.right().needsInput();
}

bool QOVserverNeedsInput(void* handle) {
    return engine(handle).right().needsInput();
}
size_t QOVserverInput(void* handle, const char* data, size_t length) {
    return engine(handle).right().input(data, length);
}
void QOVserverEos(void* handle) {
    engine(handle).right().eos();
}
size_t QOVserverBytesAvailable(void* handle) {
    return engine(handle).right().bytesAvailable();
}
bool QOVserverHasOutput(void* handle) {
    return engine(handle).right().hasOutput();
}
size_t QOVserverOutput(void* handle, char* buffer, size_t capacity) {
    return engine(handle).right().output(buffer, capacity);
}
// The mirror image: nothing left for the server, and the client side takes no more input.
bool QOVserverIsEos(void* handle) {
    QOV::WebEngine& e = engine(handle);
    return !e.right().hasOutput() && !e.left().needsInput();
}

void QOVregisterLYRIPCallback(void* handle, QOVLYRIPLookupFn fn, void* context) {
    engine(handle).registerLYRIPCallback(fn, context);
}
void QOVregisterLYRUrlCallback(void* handle, QOVLYRUrlLookupFn fn, void* context) {
    engine(handle).registerLYRUrlCallback(fn, context);
}
void QOVregisterScanCallback(void* handle, QOVScanContentFn fn, void* context, uint64_t maximum) {
    engine(handle).registerScanCallback(fn, context, maximum);
}
void QOVregisterTranslateCallback(void* handle, QOVTranslateFn fn, void* context) {
    engine(handle).registerTranslateCallback(fn, context);
}
void QOVregisterBlockCallback(void* handle, QOVBlockFn fn, void* context) {
    engine(handle).registerBlockCallback(fn, context);
}
// Null results are dropped, so the lookup or scan behind the token gets no answer from this call.
void QOVscan_result(void* handle, uint32_t token, const ScanResults* results) {
    if (results != nullptr) engine(handle).scan_result(token, *results);
}

// Unlike an address, the path is passed on unchecked, null included.
void QOVsetMagicPath(const char* path) {
    QOV::WebEngine::setMagicPath(path);
}
