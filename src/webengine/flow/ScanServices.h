// What transactions need from outside the protocol model: lookups and scans
// through the daemon's callbacks, block reports, translations, the server address
// and the factories of the protocol and policy elements. One per engine.
//
// Lookups and scans answer true when a verdict will come to the handler, false
// when none was started. Created objects belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanResultHandler.h"
#include "webengine/uri/URI.h"

namespace QOV {

class ScanServices {
  public:
    virtual ~ScanServices();
    virtual bool lookupIP(const std::string& address, ScanResultHandler* handler) = 0;
    virtual bool lookupURL(const URI& uri, ScanResultHandler* handler, bool viaProxy) = 0;
    virtual bool scanContent(const char* data, uint64_t length, const std::string& url,
                             ScanResultHandler* handler) = 0;
    // No verdict is delivered to handler any more.
    virtual void cancel(ScanResultHandler* handler) = 0;
    // Empty when no guess is possible; contentEncoding may be null.
    virtual std::string guessType(const char* contentEncoding, const char* data, size_t length) = 0;
    // False when no block receiver is registered.
    virtual bool reportBlock(const ScanResults& results, const std::string& site,
                             const std::string& referer) = 0;
    // Throws WebEngineException "No translation" when there is none.
    virtual std::string translate(const std::string& languages, const std::string& key) = 0;
    virtual std::string address() const = 0;
    virtual uint64_t maxContentScanSize() const = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createIPBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createURLBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createContentBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createStreamingBL() = 0;
    virtual std::unique_ptr<Transaction> createHTTPProtocol() = 0;
    // The chain of one HTTP exchange and its policies.
    virtual std::unique_ptr<Transaction> createHTTPExchange() = 0;
    // Null while the bytes do not yet tell what the request is.
    virtual std::unique_ptr<Transaction> createHTTPTransactionChain(const char* data,
                                                                    size_t len) = 0;
};

}  // namespace QOV
