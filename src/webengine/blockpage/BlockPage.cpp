/*
 * Builds a finished 403 response in memory and serves it from the left side of a Transaction. The
 * create functions read language and referer from the blocked transaction, load the template, fill
 * in the body and hand it to makePage. The verdict's texts are copied into a BlockReporter that
 * lives inside the page's store, so the caller's ScanResults need not outlast the call.
 * ScanServices is kept by reference and must live as long as the page can still report.
 */
#include "webengine/blockpage/BlockPage.h"

#include <cstring>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/blockpage/BlockpageConstructor.h"

namespace QOV {
namespace {

constexpr const char* kResponseHeader =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Length: {CONTENT-LENGTH}\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "Proxy-Connection: close\r\n"
    "\r\n";

// Claiming the full length as accepted lets a sender carry on as if its bytes had been delivered,
// though none are kept.
class EmptyStore : public Flow {
  public:
    size_t input(const char*, size_t len) override { return len; }
    bool hasOutput() const override { return false; }
    size_t bytesAvailable() const override { return 0; }
    size_t output(char*, size_t) override { return 0; }
};

std::string text(const char* s) {
    // Building a std::string from a null pointer is undefined, hence the test.
    return s ? s : "";
}

std::unique_ptr<BlockPage> makePage(const std::string& html, ScanServices& services,
                                    const ScanResults& verdict, const std::string& url,
                                    const std::string& referer) {
    // The store takes its own copy of this local reporter, including the flag that says whether it
    // has reported.
    BlockReporter reporter(services, verdict, url, referer);
    return std::make_unique<BlockPage>(std::make_unique<BlockPageStore>(html, reporter));
}

}  // namespace

ScanResultsStore::ScanResultsStore(const ScanResults& results)
    : type(results.type),
      clean(isClean(results)),
      threatName(text(results.threatName)),
      ruleID(results.ruleID),
      riskLevel(text(results.riskLevel)),
      resultString(text(results.resultString)),
      message(text(results.message)) {}

BlockReporter::BlockReporter(ScanServices& services, const ScanResults& verdict,
                             const std::string& url, const std::string& referer)
    : m_services(services), m_results(verdict), m_url(url), m_referer(referer) {}

void BlockReporter::report() {
    if (m_reported) return;
    // Set before the call, so a reportBlock that throws is not tried again on the next read.
    m_reported = true;
    ScanResults record{};
    record.type = m_results.type;
    record.clean = m_results.clean;
    // The record only borrows these texts; the pointers hold as long as this reporter does.
    record.threatName = m_results.threatName.c_str();
    record.ruleID = m_results.ruleID;
    record.riskLevel = m_results.riskLevel.c_str();
    record.resultString = m_results.resultString.c_str();
    record.message = m_results.message.c_str();
    m_services.reportBlock(record, m_url, m_referer);
}

BlockPageStore::BlockPageStore(const std::string& html, const BlockReporter& reporter)
    : m_reporter(reporter) {
    // The length is filled in while the text is still only the header, so a body that happens to
    // contain the placeholder is left untouched. It counts the bytes of the body alone.
    m_page = BlockpageConstructor::substitute(kResponseHeader, "{CONTENT-LENGTH}",
                                              StringUtil::int2str(int(html.size())));
    m_page += html;
}

size_t BlockPageStore::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    size_t k = std::min(bytesAvailable(), cap);
    // A call with no room leaves k at 0 and reports nothing; the report waits for the first call
    // that moves bytes. It comes before the copy, so if it throws, the position is still 0 and the
    // page can be read from its start.
    if (m_position == 0 && k > 0) m_reporter.report();
    std::memcpy(buf, m_page.data() + m_position, k);
    m_position += k;
    return k;
}

std::unique_ptr<BlockPage> BlockPage::createLYRBlockPage(ScanServices& services,
                                                         const std::string& url,
                                                         const Transaction& transaction,
                                                         const ScanResults& verdict) {
    BlockpageConstructor constructor(services, BlockpageConstructor::getLanguage(transaction));
    std::string referer = BlockpageConstructor::getReferer(transaction);
    // Must come before the body call, which works on the text gathered so far. An unreadable
    // template throws here and no page is made.
    constructor.appendTemplate();
    return makePage(constructor.bodyReputation(url, verdict), services, verdict, url, referer);
}

std::unique_ptr<BlockPage> BlockPage::createContentBlockPage(ScanServices& services,
                                                             const Transaction& transaction,
                                                             const ScanResults& verdict) {
    BlockpageConstructor constructor(services, BlockpageConstructor::getLanguage(transaction));
    std::string referer = BlockpageConstructor::getReferer(transaction);
    constructor.appendTemplate();
    // A transaction that cannot name its URI gives an empty URL, and the page is still built.
    std::string url = BlockpageConstructor::getUrl(transaction);
    return makePage(constructor.bodyContent(url, verdict), services, verdict, url, referer);
}

BlockPage::BlockPage(std::unique_ptr<BlockPageStore> store) : m_store(std::move(store)) {}

BlockPage::~BlockPage() = default;

Flow& BlockPage::right() {
    // One object can serve every page because it holds no state, and leaving it alive keeps the
    // reference valid for pages that last into process exit.
    static EmptyStore* empty = new EmptyStore;  // one for the process, never destroyed
    return *empty;
}

URI BlockPage::getUri() const {
    throw WebEngineException("Not implemented");
}
Message* BlockPage::getRequest() {
    throw WebEngineException("Not implemented");
}
Message* BlockPage::getResponse() {
    throw WebEngineException("Not implemented");
}

}  // namespace QOV
