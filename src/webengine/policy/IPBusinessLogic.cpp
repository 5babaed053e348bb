/*
 * Asks for a verdict on the connection's address as soon as a chain is attached and reports no
 * bytes for the client until it arrives. A clean verdict opens the inner chain's left flow; any
 * other makes left() and right() hand out a block page's flows instead. The callback leaves its
 * result in Impl, where the flows read it.
 */
#include "webengine/policy/IPBusinessLogic.h"

#include <string>

#include "webengine/base/WebEngineException.h"
#include "webengine/blockpage/BlockPage.h"

namespace QOV {
namespace {

class IPLeftFlow : public FlowChain {
  public:
    explicit IPLeftFlow(IPBusinessLogic::Impl* impl) : m_impl(impl) {}
    Flow& flow() const override;
    // Held at 0 while the verdict is pending: that is what the daemon's pump reads
    // before it takes bytes.
    size_t bytesAvailable() const override;

  private:
    IPBusinessLogic::Impl* m_impl;
};

}  // namespace

class IPBusinessLogic::Impl : public ScanResultHandler {
  public:
    explicit Impl(ScanServices& services)
        : services(services), leftHand(std::make_unique<IPLeftFlow>(this)) {}

    ~Impl() override {
        // A verdict that is still on its way must not find this object.
        services.cancel(this);
        leftHand.reset();
        chain.reset();
        blockPage.reset();
    }

    Transaction& inner() const {
        if (!chain) throw WebEngineException("No child");
        return *chain;
    }

    void startLookup() {
        std::string address = services.address();
        // Without an address, or when lookupIP returns false, no verdict is awaited and the hold
        // ends at once.
        if (address.empty() || !services.lookupIP(address, this)) pending = false;
    }

    void scan_result(const ScanResults& results) override {
        // The first page stays; a further bad verdict neither replaces it nor logs again.
        if (!isClean(results) && !blockPage) {
            std::string address = services.address();
            blockPage = BlockPage::createLYRBlockPage(services, address, inner(), results);
            logBlocking("Blocking IP=", address, results);
        }
        pending = false;
    }

    ScanServices& services;
    std::unique_ptr<Transaction> chain;
    std::unique_ptr<IPLeftFlow> leftHand;
    // True from the start, so bytesAvailable() gives 0 without asking for a chain that may not be
    // there yet.
    bool pending = true;
    std::unique_ptr<BlockPage> blockPage;
};

Flow& IPLeftFlow::flow() const {
    return m_impl->inner().left();
}

size_t IPLeftFlow::bytesAvailable() const {
    return m_impl->pending ? 0 : flow().bytesAvailable();
}

IPBusinessLogic::IPBusinessLogic(ScanServices& services)
    : m_impl(std::make_unique<Impl>(services)) {}

IPBusinessLogic::~IPBusinessLogic() = default;

void IPBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    // The chain goes in before the lookup because scan_result builds the page from inner(), which
    // throws without one.
    m_impl->chain = std::move(inner);
    m_impl->startLookup();
}

Transaction* IPBusinessLogic::innerTransaction() const {
    return m_impl->chain.get();
}

bool IPBusinessLogic::passesThroughForGood() const {
    // A pending verdict or a page still needs this stage, whatever the inner chain says.
    return !m_impl->pending && !m_impl->blockPage && m_impl->chain &&
           m_impl->chain->passesThroughForGood();
}

Flow& IPBusinessLogic::left() {
    // Checked at each call: a flow taken before the verdict keeps leading to the inner chain, not
    // to the page.
    if (m_impl->blockPage) return m_impl->blockPage->left();
    if (!m_impl->leftHand) throw WebEngineException("No left");
    return *m_impl->leftHand;
}

Flow& IPBusinessLogic::right() {
    if (m_impl->blockPage) return m_impl->blockPage->right();
    return m_impl->inner().right();
}

URI IPBusinessLogic::getUri() const {
    throw WebEngineException("Not implemented");
}
Message* IPBusinessLogic::getRequest() {
    throw WebEngineException("Not implemented");
}
Message* IPBusinessLogic::getResponse() {
    throw WebEngineException("Not implemented");
}

}  // namespace QOV
