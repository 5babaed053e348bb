// The web engine's flat function interface: the daemon and outside tools reach an
// engine only through these functions, holding it as an untyped handle. One engine
// filters one relayed connection; all calls for one engine come from one thread and
// every callback runs synchronously inside the call that triggered it.
//
// Engine operations report protocol errors by throwing QOV::WebEngineException,
// which these functions let through to their caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "webengine/base/WebEngineException.h"

// A verdict: filled by the daemon and passed to QOVscan_result; handed back to the
// block callback pointing into the engine's own copy (valid during that call only).
struct ScanResults {
    uint32_t type;           // 0 content scan, 1 URL lookup, 2 server-address lookup
    bool clean;              // only the lowest bit is read
    const char* threatName;  // may be null
    uint64_t ruleID;
    const char* riskLevel;     // may be null
    const char* resultString;  // may be null
    const char* message;       // may be null
};

// Callbacks receive their registered context first. Texts and bytes belong to the
// engine and are valid only during the call.
typedef bool (*QOVLYRIPLookupFn)(void* context, uint32_t token, const char* address);
typedef bool (*QOVLYRUrlLookupFn)(void* context, uint32_t token, const char* url, bool viaProxy);
typedef bool (*QOVScanContentFn)(void* context, uint32_t token, const char* data, uint64_t length,
                                 const char* url);
typedef bool (*QOVBlockFn)(void* context, const ScanResults* results, const char* site,
                           const char* referrer);
typedef size_t (*QOVTranslateFn)(void* context, char* buffer, size_t size, const char* languages,
                                 const char* key);

void* newQOVWebEngine();
void deleteQOVWebEngine(void* engine);
bool QOVisBroken(void* engine);
// True once the engine has let the connection through for good in both directions
// (it will neither read nor change another byte, whatever happens later) and holds
// none of its bytes: everything it took has come out. The caller may then move the
// connection's later bytes without it; it may still be told of either end.
bool QOVisPassedThrough(void* engine);
void QOVsetAddress(void* engine, const char* address);

// Back-pressure: a side needs input while the engine can take that party's bytes.
// It stops needing input while the engine holds too much (pipelined exchanges
// waiting for their responses, bytes held for a verdict or a scan) and needs it
// again once that drains; the caller stops reading that socket meanwhile. The
// engine still takes every byte offered, but ends the connection when a caller
// feeds far past the bound. BytesAvailable counts only what may leave now: held
// bytes show as HasOutput with 0 available.
bool QOVclientNeedsInput(void* engine);
size_t QOVclientInput(void* engine, const char* data, size_t length);
void QOVclientEos(void* engine);
size_t QOVclientBytesAvailable(void* engine);
bool QOVclientHasOutput(void* engine);
size_t QOVclientOutput(void* engine, char* buffer, size_t capacity);
bool QOVclientIsEos(void* engine);

bool QOVserverNeedsInput(void* engine);
size_t QOVserverInput(void* engine, const char* data, size_t length);
void QOVserverEos(void* engine);
size_t QOVserverBytesAvailable(void* engine);
bool QOVserverHasOutput(void* engine);
size_t QOVserverOutput(void* engine, char* buffer, size_t capacity);
bool QOVserverIsEos(void* engine);

void QOVregisterLYRIPCallback(void* engine, QOVLYRIPLookupFn fn, void* context);
void QOVregisterLYRUrlCallback(void* engine, QOVLYRUrlLookupFn fn, void* context);
void QOVregisterScanCallback(void* engine, QOVScanContentFn fn, void* context, uint64_t maximum);
void QOVregisterTranslateCallback(void* engine, QOVTranslateFn fn, void* context);
void QOVregisterBlockCallback(void* engine, QOVBlockFn fn, void* context);
void QOVscan_result(void* engine, uint32_t token, const ScanResults* results);

// Process-wide: the content-type rule file; needs no engine.
void QOVsetMagicPath(const char* path);
