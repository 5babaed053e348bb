#include "webengine/tls/SNITransaction.h"

#include <algorithm>
#include <optional>
#include <string>

#include "webengine/base/WebEngineException.h"
#include "webengine/blockpage/BlockPage.h"
#include "webengine/tls/ClientHello.h"

namespace QOV {
namespace {

class SNILeftHand : public FlowChain {
  public:
    explicit SNILeftHand(SNITransaction::Impl* impl) : m_impl(impl) {}
    Flow& flow() const override;
    size_t input(const char* data, size_t len) override;
    // Everything for the client is held while the hand exists.
    size_t bytesAvailable() const override { return 0; }

  private:
    SNITransaction::Impl* m_impl;
};

// The server-side hand: the inner chain's, asked anew on every call, since a block
// puts a page in place of the inner chain. An HTTP connection keeps the hand of a
// tunnel's transaction for the transaction's life: it must outlive that change.
class SNIRightHand : public FlowChain {
  public:
    explicit SNIRightHand(SNITransaction::Impl* impl) : m_impl(impl) {}
    Flow& flow() const override;

  private:
    SNITransaction::Impl* m_impl;
};

}  // namespace

class SNITransaction::Impl : public ScanResultHandler {
  public:
    Impl(ScanServices& services, bool viaProxy)
        : services(services),
          leftHand(std::make_unique<SNILeftHand>(this)),
          rightHand(this),
          viaProxy(viaProxy) {}

    ~Impl() override {
        // Behind a CONNECT this transaction goes when its exchange is purged, which
        // may be before its verdict arrives: that verdict must not find it.
        services.cancel(this);
        leftHand.reset();
        chain.reset();
    }

    Transaction& inner() const {
        if (!chain) throw WebEngineException("No child");
        return *chain;
    }

    // Deletes the left hand: from then on everything flows.
    void bypass() {
        leftHand.reset();
        hello.clear();
    }

    // Runs for every piece of client input while the left hand exists; may delete it.
    void examine(const char* data, size_t len) {
        // isSSL decides within this many bytes; collecting more would only let a
        // client grow this buffer.
        hello.append(data, std::min(len, kMaxClientHelloBytes -
                                             std::min(kMaxClientHelloBytes, hello.size())));
        int r = isSSL(hello.data(), hello.size());
        if (r == kSSLNeedMore) return;
        if (r == kSSLUnreadable) endOnUnreadableHello();
        if (r == kNotSSL) {
            bypass();
            return;
        }
        if (r == kSSLWithServerName) {
            std::string name = getSNI(hello.data(), hello.size());
            hello.clear();
            if (!name.empty()) {
                uri = URI(name);
                if (uri.scheme().empty()) uri.setScheme("https");
                // The name is looked up as a host in a URL is: a name in another
                // case is the same server.
                std::optional<URI> rewritten;
                if (!services.lookupURL(uri.normalized(rewritten), this, viaProxy)) bypass();
                return;
            }
        }
        // No server name: the lookup is of the server address.
        if (!services.lookupURL(URI(Address(services.address())), this, viaProxy)) bypass();
    }

    void scan_result(const ScanResults& results) override {
        if (!isClean(results) && !blocked) {
            std::unique_ptr<Transaction> page = BlockPage::createLYRBlockPage(
                services, std::string(uri.fullUri()), inner(), results);
            // What the server sent and was held goes with the old chain.
            chain = std::move(page);
            blocked = true;
        }
        bypass();
    }

    ScanServices& services;
    std::unique_ptr<Transaction> chain;
    std::string hello;
    URI uri;
    std::unique_ptr<SNILeftHand> leftHand;
    SNIRightHand rightHand;
    bool viaProxy;
    bool blocked = false;  // a second blocking verdict makes no second page
};

Flow& SNILeftHand::flow() const {
    return m_impl->inner().left();
}

Flow& SNIRightHand::flow() const {
    return m_impl->inner().right();
}

size_t SNILeftHand::input(const char* data, size_t len) {
    SNITransaction::Impl* impl = m_impl;
    if (data != nullptr) impl->examine(data, len);  // may delete this hand
    return impl->inner().left().input(data, len);
}

SNITransaction::SNITransaction(ScanServices& services, bool viaProxy)
    : m_impl(std::make_unique<Impl>(services, viaProxy)) {}

SNITransaction::~SNITransaction() = default;

void SNITransaction::chainTransaction(std::unique_ptr<Transaction> inner) {
    m_impl->chain = std::move(inner);
}

Transaction* SNITransaction::innerTransaction() const {
    return m_impl->chain.get();
}

bool SNITransaction::passesThroughForGood() const {
    return !m_impl->leftHand && !m_impl->blocked && m_impl->chain &&
           m_impl->chain->passesThroughForGood();
}

Flow& SNITransaction::left() {
    if (m_impl->leftHand) return *m_impl->leftHand;
    return m_impl->inner().left();
}

Flow& SNITransaction::right() {
    m_impl->inner();  // throws without an inner chain
    return m_impl->rightHand;
}

URI SNITransaction::getUri() const {
    throw WebEngineException("Not implemented");
}
Message* SNITransaction::getRequest() {
    throw WebEngineException("Not implemented");
}
Message* SNITransaction::getResponse() {
    throw WebEngineException("Not implemented");
}

}  // namespace QOV
