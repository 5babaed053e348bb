#include "webengine/policy/ContentBusinessLogic.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "services/log/Logger.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/blockpage/BlockPage.h"
#include "webengine/http/Response.h"
#include "webengine/policy/URLBusinessLogic.h"

namespace QOV {

namespace {

const char* const codePartialContent = "206";
const char* const rangeRequestHeader = "Range";
const char* const contentRangeHeader = "Content-Range";
const char* const contentLengthHeader = "Content-Length";
const char* const rangeUnit = "bytes";

// Leading white space skipped; text that does not start with a digit counts as 0;
// a number too large for 64 bits counts as the largest one.
uint64_t leadingNumber(const std::string& text, size_t from = 0) {
    size_t i = from;
    if (from == 0)
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        v = v * 10 + digit;
    }
    return v;
}

// A Content-Range value "bytes=N-..." or "bytes N-..." with N not 0.
bool rangeStartsPastFirstByte(const std::string& v) {
    if (v.size() < 6 || v.compare(0, 5, rangeUnit) != 0 || (v[5] != '=' && v[5] != ' '))
        return false;
    size_t i = 6;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == 6 || i >= v.size() || v[i] != '-') return false;
    return leadingNumber(v, 6) != 0;
}

class ContentLeftFlow : public Flow {
  public:
    explicit ContentLeftFlow(ContentBusinessLogic::Impl* impl) : m_impl(impl) {}
    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    ContentBusinessLogic::Impl* m_impl;
};

class ContentRightFlow : public Flow {
  public:
    explicit ContentRightFlow(ContentBusinessLogic::Impl* impl) : m_impl(impl) {}
    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    ContentBusinessLogic::Impl* m_impl;
};

}  // namespace

class ContentBusinessLogic::Impl : public ScanResultHandler, public Pooled {
  public:
    explicit Impl(ScanServices& services) : services(services) {}

    ~Impl() override {
        services.cancel(this);
        chain.reset();
        blockPage.reset();
    }

    Transaction& inner() const {
        if (!chain) throw WebEngineException("ContentBusinessLogic is incompelete");
        return *chain;
    }
    // The chain's hands stay the same; every piece asks for them.
    Flow& innerLeft() const {
        if (!chainLeft) inner();
        return *chainLeft;
    }
    Flow& innerRight() const {
        if (!chainRight) inner();
        return *chainRight;
    }

    // An interim (1xx but 101) response waiting to go to the client ahead of the
    // final one. It has no body to scan and passes at once; the checks are for the
    // response that follows it.
    bool interimAhead() const {
        const Response* response = inner().httpResponse();
        if (!response || !response->isMetadataComplete()) return false;
        const int code = response->statusCode();
        return code >= 100 && code <= 199 && code != 101;
    }

    // Runs after every piece of the server's answer and at its end.
    void check() {
        if (!deciding) return;
        if (interimAhead()) return;  // looked at again once it has gone out
        uint64_t maximum = services.maxContentScanSize();
        // The maximum holds whether or not the response is complete: a body over it
        // is never held whole nor scanned.
        if (innerLeft().size() > maximum) {
            holding = false;
            deciding = false;
            return;
        }
        if (innerRight().needsInput()) {
            checkHeaders(maximum);
            return;
        }
        scan();
    }

    void checkHeaders(uint64_t maximum) {
        if (headersChecked) return;
        const Message* response = inner().getResponse();
        if (!response || !response->isMetadataComplete()) return;
        headersChecked = true;
        if (response->hasField(contentLengthHeader) &&
            leadingNumber(response->getFieldValue(contentLengthHeader)) > maximum) {
            holding =
                false;  // still deciding: a response that ends before the client reads is scanned
            return;
        }
        if (startsPastFirstByte()) {
            holding = false;
            return;
        }
        innerLeft().keepWhole(maximum);  // so that it is scanned where it lies
    }

    // A response to a range request that starts past the first byte of the body:
    // the part tells nothing on its own and is not held for a scan.
    bool startsPastFirstByte() const {
        const Transaction& constInner = inner();
        const Message* request = constInner.getRequest();
        if (!request || !request->hasField(rangeRequestHeader)) return false;
        const Response* r = constInner.httpResponse();
        const Message* response = constInner.getResponse();
        return r && r->getCode() == codePartialContent && response &&
               response->hasField(contentRangeHeader) &&
               rangeStartsPastFirstByte(response->getFieldValue(contentRangeHeader));
    }

    void scan() {
        holding = true;
        deciding = false;
        size_t size = innerLeft().size();
        if (size == 0) {
            holding = false;
            return;
        }
        // Named as the URL lookup names it, so that both are judged by the same
        // host text (the approved sites among others).
        const URI uri = inner().getUri();
        std::optional<URI> rewritten;
        const std::string url(uri.normalized(rewritten).fullUri());
        // A body kept in one piece is scanned where it lies; otherwise one copy of
        // exactly its size, valid for the callback only.
        const std::string_view whole = innerLeft().wholeContent();
        bool pending;
        if (whole.data() != nullptr && whole.size() == size) {
            pending = services.scanContent(whole.data(), size, url, this);
        } else {
            auto body = std::make_unique_for_overwrite<char[]>(size);
            size_t n = innerLeft().content(body.get(), size, 0);
            pending = services.scanContent(body.get(), n, url, this);
        }
        if (!pending) holding = false;
    }

    void scan_result(const ScanResults& results) override {
        if (!isClean(results) && !blockPage) {
            blockPage = BlockPage::createContentBlockPage(services, inner(), results);
            logBlocking("Content blocking URL=", URLBusinessLogic::urlForLog(inner().getUri()),
                        results);
        }
        holding = false;
    }

    ScanServices& services;
    std::unique_ptr<Transaction> chain;
    Flow* chainLeft = nullptr;
    Flow* chainRight = nullptr;
    // In use while there is a chain.
    ContentLeftFlow leftHand{this};
    ContentRightFlow rightHand{this};
    bool deciding = true;
    bool holding = true;
    bool headersChecked = false;
    std::unique_ptr<BlockPage> blockPage;
};

namespace {

bool ContentLeftFlow::needsInput() const {
    return m_impl->innerLeft().needsInput();
}

size_t ContentLeftFlow::input(const char* data, size_t len) {
    try {
        return m_impl->innerLeft().input(data, len);
    } catch (...) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "EXCEPTION");
        throw;
    }
}

void ContentLeftFlow::eos() {
    m_impl->innerLeft().eos();
}

bool ContentLeftFlow::hasOutput() const {
    return m_impl->blockPage ? m_impl->blockPage->left().hasOutput()
                             : m_impl->innerLeft().hasOutput();
}

size_t ContentLeftFlow::bytesAvailable() const {
    if (m_impl->holding && !m_impl->interimAhead()) return 0;
    return m_impl->blockPage ? m_impl->blockPage->left().bytesAvailable()
                             : m_impl->innerLeft().bytesAvailable();
}

size_t ContentLeftFlow::output(char* buf, size_t cap) {
    if (m_impl->blockPage) return m_impl->blockPage->left().output(buf, cap);
    bool interim = m_impl->interimAhead();
    size_t n = m_impl->innerLeft().output(buf, cap);
    if (interim) {
        m_impl->check();  // the final response may be there already, even complete
    } else if (n > 0 && (m_impl->deciding || m_impl->holding)) {
        // Bytes reached the client before a decision: this response is given up.
        m_impl->deciding = false;
        m_impl->holding = false;
    }
    return n;
}

size_t ContentLeftFlow::size() const {
    return m_impl->innerLeft().size();
}

size_t ContentLeftFlow::content(char* buf, size_t cap, uint64_t offset) const {
    return m_impl->innerLeft().content(buf, cap, offset);
}

bool ContentRightFlow::needsInput() const {
    return m_impl->innerRight().needsInput();
}

size_t ContentRightFlow::input(const char* data, size_t len) {
    // After a block the client gets the page and the connection closes; what the
    // server still sends is dropped rather than piled up behind the page.
    if (m_impl->blockPage) return len;
    size_t taken = m_impl->innerRight().input(data, len);
    m_impl->check();
    return taken;
}

void ContentRightFlow::eos() {
    m_impl->innerRight().eos();
    m_impl->check();
}

bool ContentRightFlow::hasOutput() const {
    return m_impl->innerRight().hasOutput();
}
size_t ContentRightFlow::bytesAvailable() const {
    return m_impl->innerRight().bytesAvailable();
}
size_t ContentRightFlow::output(char* buf, size_t cap) {
    return m_impl->innerRight().output(buf, cap);
}
size_t ContentRightFlow::size() const {
    return m_impl->innerRight().size();
}

size_t ContentRightFlow::content(char* buf, size_t cap, uint64_t offset) const {
    return m_impl->innerRight().content(buf, cap, offset);
}

}  // namespace

ContentBusinessLogic::ContentBusinessLogic(ScanServices& services)
    : m_impl(std::make_unique<Impl>(services)) {}

ContentBusinessLogic::~ContentBusinessLogic() = default;

void ContentBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    m_impl->chain = std::move(inner);
    m_impl->chainLeft = m_impl->chain ? &m_impl->chain->left() : nullptr;
    m_impl->chainRight = m_impl->chain ? &m_impl->chain->right() : nullptr;
    keepAnswersOf(m_impl->chain.get());
}

Flow& ContentBusinessLogic::left() {
    if (!m_impl->chain) throw WebEngineException("ContentBusinessLogic is incompelete");
    return m_impl->leftHand;
}

Flow& ContentBusinessLogic::right() {
    if (!m_impl->chain) throw WebEngineException("ContentBusinessLogic is incompelete");
    return m_impl->rightHand;
}

URI ContentBusinessLogic::getUri() const {
    return m_impl->inner().getUri();
}
Message* ContentBusinessLogic::getRequest() {
    return m_impl->inner().getRequest();
}
Message* ContentBusinessLogic::getResponse() {
    return m_impl->inner().getResponse();
}

bool ContentBusinessLogic::answersWithBlockPage() const {
    return m_impl->blockPage != nullptr || ExchangePolicy::answersWithBlockPage();
}

Transaction* ContentBusinessLogic::wrapped() const {
    return m_impl->chain.get();
}

}  // namespace QOV
