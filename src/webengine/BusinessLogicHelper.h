// The engine's link to the daemon and its chain choice. One per engine, held by
// value in the engine's implementation object.
//
// It keeps the five callbacks the daemon registers, the server address and the
// content-scan limit; it issues the tokens of lookups and scans (indexes into the
// requester table, counted from 0, never reused) and routes each verdict that
// arrives through QOVscan_result back to the object that asked. And it chooses
// which protocol chain a connection gets from the client's first bytes, and which
// transaction chain each request inside an HTTP connection gets.
//
// The helper owns none of the requesters: they belong to the policies that
// registered them, which withdraw with cancel() before they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webengine/flow/ScanServices.h"
#include "webengine/flow/SimpleFilter.h"
#include "webengine/flow/Transaction.h"
#include "webengine/qov_web_engine.h"

namespace QOV {

class BusinessLogicHelper : public ScanServices {
  public:
    // Content bodies up to this size are held for a scan unless the daemon sets another.
    static constexpr uint64_t kDefaultMaxContentScanSize = 0x200000;
    // A request start without any line end is taken as not HTTP once this long.
    static constexpr size_t kUndecidedRequestLimit = 0x814;
    // The translate callback's buffer.
    static constexpr size_t kTranslationBufferSize = 4096;

    BusinessLogicHelper() = default;
    BusinessLogicHelper(const BusinessLogicHelper&) = delete;
    BusinessLogicHelper& operator=(const BusinessLogicHelper&) = delete;

    void setAddress(const char* text);
    void registerLYRIPCallback(QOVLYRIPLookupFn fn, void* context);
    void registerLYRUrlCallback(QOVLYRUrlLookupFn fn, void* context);
    // A maximum of 0 keeps the current limit.
    void registerScanCallback(QOVScanContentFn fn, void* context, uint64_t maximum);
    void registerBlockCallback(QOVBlockFn fn, void* context);
    void registerTranslateCallback(QOVTranslateFn fn, void* context);

    uint32_t addRequestor(ScanResultHandler* handler);
    void removeRequestor(ScanResultHandler* handler);
    // Throws "Invalid token" for a token never issued; a withdrawn requester gets nothing.
    void scan_results(uint32_t token, const ScanResults* results);

    // Chooses the connection's protocol chain from all client bytes seen so far
    // (null, 0 when the server spoke first); null while undecided.
    std::unique_ptr<Transaction> createProtocolChain(const char* data, size_t len);

    // ScanServices
    bool lookupIP(const std::string& address, ScanResultHandler* handler) override;
    bool lookupURL(const URI& uri, ScanResultHandler* handler, bool viaProxy) override;
    bool scanContent(const char* data, uint64_t length, const std::string& url,
                     ScanResultHandler* handler) override;
    void cancel(ScanResultHandler* handler) override;
    std::string guessType(const char* contentEncoding, const char* data, size_t length) override;
    bool reportBlock(const ScanResults& results, const std::string& site,
                     const std::string& referer) override;
    std::string translate(const std::string& languages, const std::string& key) override;
    std::string address() const override { return m_address; }
    uint64_t maxContentScanSize() const override { return m_maxContentScanSize; }
    std::unique_ptr<BusinessLogicTransaction> createIPBL() override;
    std::unique_ptr<BusinessLogicTransaction> createURLBL() override;
    std::unique_ptr<BusinessLogicTransaction> createContentBL() override;
    std::unique_ptr<BusinessLogicTransaction> createStreamingBL() override;
    std::unique_ptr<Transaction> createHTTPProtocol() override;
    std::unique_ptr<Transaction> createHTTPExchange() override;
    std::unique_ptr<Transaction> createHTTPTransactionChain(const char* data, size_t len) override;

    // The last chain createProtocolChain chose carries HTTP.
    bool choseHTTP() const { return m_choseHTTP; }

    // Tokens issued so far.
    size_t tokenCount() const { return m_nextToken; }
    // Tokens issued and neither answered nor withdrawn.
    size_t liveTokenCount() const { return m_requesters.size(); }

  private:
    std::unique_ptr<Transaction> ipWrapped(std::unique_ptr<Transaction> inner);
    std::unique_ptr<Transaction> prefixWrapped(std::unique_ptr<Transaction> inner);
    // The chain for bytes that start with TLS (r = isSSL answer 0 or 1) or an HTTP
    // request line, null for anything else.
    std::unique_ptr<Transaction> chainForStart(const char* data, size_t len, int tls, bool lenient);

    QOVLYRIPLookupFn m_ipLookup = nullptr;
    void* m_ipContext = nullptr;
    QOVLYRUrlLookupFn m_urlLookup = nullptr;
    void* m_urlContext = nullptr;
    QOVScanContentFn m_scan = nullptr;
    void* m_scanContext = nullptr;
    QOVBlockFn m_block = nullptr;
    void* m_blockContext = nullptr;
    QOVTranslateFn m_translate = nullptr;
    void* m_translateContext = nullptr;
    std::string m_address;
    uint32_t m_ipPolicyRequests = 0;
    uint64_t m_maxContentScanSize = kDefaultMaxContentScanSize;
    // Tokens waiting for their verdict, in the order issued (so sorted by token);
    // an answered or withdrawn one is released, so the table holds only what is
    // outstanding: a few per waiting exchange, and withdrawing walks only those.
    // Its storage is kept, so a lookup per exchange costs no allocation.
    struct Requester {
        uint32_t token;
        ScanResultHandler* handler;
    };
    std::vector<Requester> m_requesters;
    uint32_t m_nextToken = 0;
    bool m_choseHTTP = false;
};

// The pass-through transaction for requests that carry no HTTP.
class SimpleTransaction : public Transaction {
  public:
    Flow& left() override { return m_filter.left(); }
    Flow& right() override { return m_filter.right(); }
    using Filter::left;
    using Filter::right;

    bool passesThroughForGood() const override { return true; }

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;

  private:
    SimpleFilter m_filter;
};

}  // namespace QOV
