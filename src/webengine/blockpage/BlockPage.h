// A block page: the complete HTTP 403 response that a policy puts where the client
// would otherwise get the server's answer. The first byte of the page that goes out
// reports the block to the daemon, once, with an owned copy of the verdict.
// Whatever either party still sends to a block page is taken and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "webengine/flow/ScanServices.h"
#include "webengine/flow/Transaction.h"
#include "webengine/qov_web_engine.h"

namespace QOV {

// An owned copy of a verdict; null texts become empty.
struct ScanResultsStore {
    uint32_t type = 0;
    bool clean = false;
    std::string threatName;
    uint64_t ruleID = 0;
    std::string riskLevel;
    std::string resultString;
    std::string message;

    explicit ScanResultsStore(const ScanResults& results);
};

class BlockReporter {
  public:
    BlockReporter(ScanServices& services, const ScanResults& verdict, const std::string& url,
                  const std::string& referer);
    // Reports the block the first time only.
    void report();

  private:
    ScanServices& m_services;
    ScanResultsStore m_results;
    std::string m_url;
    std::string m_referer;
    bool m_reported = false;
};

class BlockPageStore : public Flow {
  public:
    BlockPageStore(const std::string& html, const BlockReporter& reporter);

    bool hasOutput() const override { return bytesAvailable() != 0; }
    size_t bytesAvailable() const override { return m_page.size() - m_position; }
    size_t output(char* buf, size_t cap) override;

    const std::string& page() const { return m_page; }

  private:
    std::string m_page;
    size_t m_position = 0;
    BlockReporter m_reporter;
};

class BlockPage : public Transaction {
  public:
    // The page for a reputation verdict on url; transaction is the blocked request's.
    static std::unique_ptr<BlockPage> createLYRBlockPage(ScanServices& services,
                                                         const std::string& url,
                                                         const Transaction& transaction,
                                                         const ScanResults& verdict);
    // The page for a content-scan verdict; the URL is the transaction's.
    static std::unique_ptr<BlockPage> createContentBlockPage(ScanServices& services,
                                                             const Transaction& transaction,
                                                             const ScanResults& verdict);

    explicit BlockPage(std::unique_ptr<BlockPageStore> store);
    ~BlockPage() override;

    Flow& left() override { return *m_store; }
    // The process-wide empty store: takes and drops everything, gives nothing.
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;      // throws "Not implemented"
    Message* getRequest() override;   // throws "Not implemented"
    Message* getResponse() override;  // throws "Not implemented"
    using Transaction::getRequest;
    using Transaction::getResponse;

  private:
    std::unique_ptr<BlockPageStore> m_store;
};

}  // namespace QOV
