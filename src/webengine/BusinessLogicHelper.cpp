#include "webengine/BusinessLogicHelper.h"

#include <algorithm>
#include <cstring>

#include "webengine/base/WebEngineException.h"
#include "webengine/content/Statics.h"
#include "webengine/http/HTTPLimits.h"
#include "webengine/http/HTTPProtocolHandler.h"
#include "webengine/http/HTTPSyntax.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/http/Request.h"
#include "webengine/policy/ContentBusinessLogic.h"
#include "webengine/policy/DavovIR.h"
#include "webengine/policy/IPBusinessLogic.h"
#include "webengine/policy/StreamingBusinessLogic.h"
#include "webengine/policy/URLBusinessLogic.h"
#include "webengine/tls/ClientHello.h"
#include "webengine/tls/SNITransaction.h"

namespace QOV {
namespace {

// The bytes up to and including the end of their first line: leading CR and LF are
// skipped, and the line is complete when, after at least one other byte, a CR or
// LF follows. 0 when there is no complete first line.
size_t firstLineEnd(const char* data, size_t len) {
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n')) ++i;
    if (i == len) return 0;
    for (++i; i < len; ++i)
        if (data[i] == '\r' || data[i] == '\n') return i + 1;
    return 0;
}

bool startsWithHTTPRequest(const char* data, size_t len) {
    size_t end = firstLineEnd(data, len);
    return end != 0 && Request::isHTTPRequest(data, end);
}

// Bytes that begin with a method token and white space are a request line whose
// end has not arrived: they are waited for up to the line bound, never tunnelled.
bool requestLineUnfinished(const char* data, size_t len) {
    return classifyRequestStart(data, len, kMaxStartLineLength) == RequestStart::kUnfinished;
}

// HTTP/2 frames hide every request in them from the engine, which reads HTTP/1
// only: such a connection ends, as an unreadable request does. Clients fall back
// to HTTP/1.1 or fail.
[[noreturn]] void http2Preface() {
    throw WebEngineException("HTTP/2 connection preface (only HTTP/1 is read)", true);
}

// Without any decision a connection's first bytes are taken as a plain tunnel once
// this long, as a request inside an HTTP connection is.
constexpr size_t kUndecidedConnectionLimit = BusinessLogicHelper::kUndecidedRequestLimit;

}  // namespace

// ---- set-up

void BusinessLogicHelper::setAddress(const char* text) {
    m_address = text ? text : "";
}

void BusinessLogicHelper::registerLYRIPCallback(QOVLYRIPLookupFn fn, void* context) {
    m_ipLookup = fn;
    m_ipContext = context;
}

void BusinessLogicHelper::registerLYRUrlCallback(QOVLYRUrlLookupFn fn, void* context) {
    m_urlLookup = fn;
    m_urlContext = context;
}

void BusinessLogicHelper::registerScanCallback(QOVScanContentFn fn, void* context,
                                               uint64_t maximum) {
    m_scan = fn;
    m_scanContext = context;
    if (maximum != 0) m_maxContentScanSize = maximum;
}

void BusinessLogicHelper::registerBlockCallback(QOVBlockFn fn, void* context) {
    m_block = fn;
    m_blockContext = context;
}

void BusinessLogicHelper::registerTranslateCallback(QOVTranslateFn fn, void* context) {
    m_translate = fn;
    m_translateContext = context;
}

// ---- requesters

uint32_t BusinessLogicHelper::addRequestor(ScanResultHandler* handler) {
    uint32_t token = m_nextToken++;
    if (handler) m_requesters.push_back({token, handler});
    return token;
}

void BusinessLogicHelper::removeRequestor(ScanResultHandler* handler) {
    std::erase_if(m_requesters, [handler](const Requester& r) { return r.handler == handler; });
}

void BusinessLogicHelper::scan_results(uint32_t token, const ScanResults* results) {
    if (token >= m_nextToken) throw WebEngineException("Invalid token");
    auto it =
        std::lower_bound(m_requesters.begin(), m_requesters.end(), token,
                         [](const Requester& r, uint32_t wanted) { return r.token < wanted; });
    if (it == m_requesters.end() || it->token != token || !results) return;
    // A token is answered once: its entry goes before the handler runs, which may
    // withdraw or issue others.
    ScanResultHandler* handler = it->handler;
    m_requesters.erase(it);
    handler->scan_result(*results);
}

// ---- ScanServices

bool BusinessLogicHelper::lookupIP(const std::string& address, ScanResultHandler* handler) {
    if (!m_ipLookup) return false;
    uint32_t token = addRequestor(handler);
    return m_ipLookup(m_ipContext, token, address.c_str());
}

bool BusinessLogicHelper::lookupURL(const URI& uri, ScanResultHandler* handler, bool viaProxy) {
    if (!m_urlLookup) return false;
    uint32_t token = addRequestor(handler);
    return m_urlLookup(m_urlContext, token, uri.c_str(), viaProxy);
}

bool BusinessLogicHelper::scanContent(const char* data, uint64_t length, const std::string& url,
                                      ScanResultHandler* handler) {
    if (!m_scan) return false;
    uint32_t token = addRequestor(handler);
    return m_scan(m_scanContext, token, data, length, url.c_str());
}

void BusinessLogicHelper::cancel(ScanResultHandler* handler) {
    removeRequestor(handler);
}

std::string BusinessLogicHelper::guessType(const char* contentEncoding, const char* data,
                                           size_t length) {
    try {
        // Throws "Magic not configured" while no rules are set.
        return Statics::getStatics().magic().type(contentEncoding, data, length);
    } catch (const WebEngineException&) {
        return {};
    }
}

bool BusinessLogicHelper::reportBlock(const ScanResults& results, const std::string& site,
                                      const std::string& referer) {
    if (!m_block) return false;
    m_block(m_blockContext, &results, site.c_str(), referer.c_str());
    return true;
}

std::string BusinessLogicHelper::translate(const std::string& languages, const std::string& key) {
    if (!m_translate) throw WebEngineException("No translation");
    char buffer[kTranslationBufferSize];
    size_t n =
        m_translate(m_translateContext, buffer, sizeof buffer, languages.c_str(), key.c_str());
    if (n == 0) throw WebEngineException("No translation");
    return std::string(buffer, std::min(n, sizeof buffer));
}

// ---- policies and handlers

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createIPBL() {
    if (!m_ipLookup || m_address.empty()) return nullptr;
    if (m_ipPolicyRequests++ != 0) return nullptr;
    return std::make_unique<IPBusinessLogic>(*this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createURLBL() {
    if (!m_urlLookup) return nullptr;
    return std::make_unique<URLBusinessLogic>(*this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createContentBL() {
    if (!m_scan) return nullptr;
    return std::make_unique<ContentBusinessLogic>(*this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createStreamingBL() {
    return std::make_unique<StreamingBusinessLogic>(*this);
}

std::unique_ptr<Transaction> BusinessLogicHelper::createHTTPProtocol() {
    return std::make_unique<HTTPProtocolHandler>(*this);
}

// ---- chain choice

std::unique_ptr<Transaction> BusinessLogicHelper::ipWrapped(std::unique_ptr<Transaction> inner) {
    std::unique_ptr<BusinessLogicTransaction> policy = createIPBL();
    if (!policy) return inner;
    policy->chainTransaction(std::move(inner));
    return policy;
}

std::unique_ptr<Transaction> BusinessLogicHelper::prefixWrapped(
    std::unique_ptr<Transaction> inner) {
    auto prefix = std::make_unique<DavovIR>(DavovIR::size());
    prefix->chainTransaction(std::move(inner));
    return prefix;
}

std::unique_ptr<Transaction> BusinessLogicHelper::chainForStart(const char* data, size_t len,
                                                                int tls, bool lenient) {
    if (tls == kSSLWithServerName) {
        auto sni = std::make_unique<SNITransaction>(*this, false);
        sni->chainTransaction(std::make_unique<SimpleFilter>());
        return ipWrapped(std::move(sni));
    }
    if (tls == kSSLWithoutServerName) return ipWrapped(std::make_unique<SimpleFilter>());
    if (tls == kSSLUnreadable) endOnUnreadableHello();
    // A request-like line is one a server may read as a request though it is not
    // exactly one (white space runs, bytes of 0x80 and above, no version after GET).
    const RequestStart start = classifyRequestStart(data, len, kMaxStartLineLength);
    if (start == RequestStart::kHTTP2Preface) http2Preface();
    if (startsWithHTTPRequest(data, len) || (lenient && start == RequestStart::kRequest)) {
        m_choseHTTP = true;
        return ipWrapped(createHTTPProtocol());
    }
    return nullptr;
}

std::unique_ptr<Transaction> BusinessLogicHelper::createProtocolChain(const char* data,
                                                                      size_t len) {
    if (data == nullptr || len == 0) return ipWrapped(std::make_unique<SimpleFilter>());

    int r = isSSL(data, len);
    if (r == kSSLWithServerName || r == kSSLWithoutServerName || r == kSSLUnreadable)
        return chainForStart(data, len, r, false);
    // A request-like first line that ends within what could be a prefix is read as
    // a request; one that runs past it may be a prefix with a request behind.
    const size_t prefix = DavovIR::size();
    const void* lf = std::memchr(data, '\n', std::min(len, prefix));
    if (std::unique_ptr<Transaction> chain = chainForStart(data, len, kNotSSL, lf != nullptr))
        return chain;

    const char* rest = data + prefix;
    const size_t restLen = len > prefix ? len - prefix : 0;
    if (restLen > 0) {
        if (std::unique_ptr<Transaction> inner =
                chainForStart(rest, restLen, isSSL(rest, restLen), true))
            return prefixWrapped(std::move(inner));
    }
    if (std::unique_ptr<Transaction> chain = chainForStart(data, len, kNotSSL, true)) return chain;

    if (r != kSSLNeedMore && requestLineUnfinished(data, len)) return nullptr;
    if (r == kSSLNeedMore || firstLineEnd(data, len) == 0) {
        // Undecided. Wait for a TLS record that has not fully arrived (here or
        // behind a prefix), as long as its header announces a length a TLS peer
        // may send; anything else is cached only up to a bound and then tunnelled.
        if (isIncompleteTLSRecord(data, len)) return nullptr;
        if (restLen > 0 && isIncompleteTLSRecord(rest, restLen)) return nullptr;
        if (len < kUndecidedConnectionLimit) return nullptr;
    }
    return ipWrapped(std::make_unique<SimpleFilter>());
}

namespace {
// The policy made around inner. Named by its type, so that making it and chaining
// the exchange into it are direct calls: this runs for every request.
template <typename Policy>
std::unique_ptr<Transaction> around(std::unique_ptr<Transaction> inner,
                                    BusinessLogicHelper& helper) {
    auto policy = std::make_unique<Policy>(helper);
    policy->Policy::chainTransaction(std::move(inner));
    return policy;
}
}  // namespace

std::unique_ptr<Transaction> BusinessLogicHelper::createHTTPExchange() {
    // From the inside out: content scan (when a scanner is registered), streaming,
    // URL lookup (when a lookup is registered); as createContentBL, createStreamingBL
    // and createURLBL would make them.
    std::unique_ptr<Transaction> t = std::make_unique<HTTPTransaction>(*this);
    if (m_scan) t = around<ContentBusinessLogic>(std::move(t), *this);
    t = around<StreamingBusinessLogic>(std::move(t), *this);
    if (m_urlLookup) t = around<URLBusinessLogic>(std::move(t), *this);
    return t;
}

std::unique_ptr<Transaction> BusinessLogicHelper::createHTTPTransactionChain(const char* data,
                                                                             size_t len) {
    int r = isSSL(data, len);
    if (r == kSSLWithServerName) {
        auto sni = std::make_unique<SNITransaction>(*this, true);
        sni->chainTransaction(std::make_unique<SimpleTransaction>());
        return sni;
    }
    if (r == kSSLWithoutServerName) return std::make_unique<SimpleTransaction>();
    if (r == kSSLUnreadable) endOnUnreadableHello();

    const RequestStart start = classifyRequestStart(data, len, kMaxStartLineLength);
    if (start == RequestStart::kHTTP2Preface) http2Preface();
    if (startsWithHTTPRequest(data, len) || start == RequestStart::kRequest)
        return createHTTPExchange();
    if (r == kSSLNeedMore || requestLineUnfinished(data, len)) return nullptr;
    if (firstLineEnd(data, len) == 0 && len < kUndecidedRequestLimit) return nullptr;
    return std::make_unique<SimpleTransaction>();
}

// ---- SimpleTransaction

URI SimpleTransaction::getUri() const {
    throw WebEngineException("getUri not implemented on SimpleTransaction");
}

Message* SimpleTransaction::getRequest() {
    throw WebEngineException("getRequest not implemented on SimpleTransaction");
}

Message* SimpleTransaction::getResponse() {
    throw WebEngineException("getResponse not implemented on SimpleTransaction");
}

}  // namespace QOV
