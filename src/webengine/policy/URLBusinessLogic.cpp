#include "webengine/policy/URLBusinessLogic.h"

#include "webengine/base/WebEngineException.h"
#include "webengine/blockpage/BlockPage.h"
#include "webengine/http/Request.h"

namespace QOV {
namespace {

// The method as the request line's check named it: not compared again.
bool viaProxy(const Request& request) {
    const Request::Method method = request.knownMethod();
    const std::string_view resource = request.getResource();
    if (method == Request::Method::kConnect) return true;
    if (method == Request::Method::kOptions && resource == "*") return false;
    return !resource.empty() && resource[0] != '/';
}

}  // namespace

URLBusinessLogic::Impl::Impl(ScanServices& services, const URLBusinessLogic& owner)
    : services(services), owner(&owner), leftHand(this), decodedLookup(*this) {}

URLBusinessLogic::Impl::~Impl() {
    // A lookup answered is no longer registered: only one still open (or refused,
    // which stays registered) is withdrawn, so the common exchange's end does not
    // search the engine's open lookups twice.
    if (registered) services.cancel(this);
    if (decodedRegistered) services.cancel(&decodedLookup);
    chain.reset();
    blockPage.reset();
}

Transaction& URLBusinessLogic::Impl::inner() const {
    if (!chain) throw WebEngineException("No child");
    return *chain;
}

void URLBusinessLogic::Impl::check() {
    if (!unchecked) return;
    // An HTTP exchange's request is kept by the policy; only another kind of
    // inner transaction is asked for it.
    const Request* typed = owner->httpRequest();
    const Message* request = typed != nullptr ? typed : inner().getRequest();
    if (!request || !request->isMetadataComplete()) return;
    URI uri = inner().getUri();
    if (uri.fullUri().empty()) return;
    pending = true;
    unchecked = false;
    const bool via = typed != nullptr && viaProxy(*typed);
    // Most URLs are as a server acts on them already: looked up as they stand.
    std::optional<URI> rewritten;
    const URI& lookedUp = uri.normalized(rewritten);
    // A URL that needs no normalising has no escape, so no encoded separator.
    const std::optional<URI> decoded =
        rewritten.has_value() ? uri.withSeparatorsDecoded() : std::nullopt;
    // Marked due and registered before each lookup is made: a verdict may come
    // inside the call.
    verdictDue = registered = true;
    decodedVerdictDue = decodedRegistered = decoded.has_value();
    if (!services.lookupURL(lookedUp, this, via)) verdictDue = false;
    if (decodedVerdictDue && !services.lookupURL(*decoded, &decodedLookup, via))
        decodedVerdictDue = false;
    pending = !blockPage && (verdictDue || decodedVerdictDue);
}

void URLBusinessLogic::Impl::scan_result(const ScanResults& results) {
    registered = false;
    verdict(results, verdictDue);
}

void URLBusinessLogic::Impl::verdict(const ScanResults& results, bool& due) {
    due = false;
    if (!isClean(results) && !blockPage) {
        URI uri = inner().getUri();
        blockPage =
            BlockPage::createLYRBlockPage(services, std::string(uri.fullUri()), inner(), results);
        logBlocking("Blocking URL=", urlForLog(uri), results);
    }
    pending = !blockPage && (verdictDue || decodedVerdictDue);
}

Flow& URLBusinessLogic::LeftFlow::flow() const {
    return *m_impl->innerLeft;
}

Flow& URLBusinessLogic::LeftFlow::clientSide() const {
    return m_impl->blockPage ? m_impl->blockPage->left() : *m_impl->innerLeft;
}

bool URLBusinessLogic::LeftFlow::needsInput() const {
    return m_impl->innerLeft->needsInput();
}

size_t URLBusinessLogic::LeftFlow::input(const char* data, size_t len) {
    size_t taken = m_impl->innerLeft->input(data, len);
    m_impl->check();
    return taken;
}

void URLBusinessLogic::LeftFlow::eos() {
    m_impl->innerLeft->eos();
}

size_t URLBusinessLogic::LeftFlow::size() const {
    return m_impl->innerLeft->size();
}

size_t URLBusinessLogic::LeftFlow::content(char* buf, size_t cap, uint64_t offset) const {
    return m_impl->innerLeft->content(buf, cap, offset);
}

bool URLBusinessLogic::LeftFlow::hasOutput() const {
    return clientSide().hasOutput();
}

size_t URLBusinessLogic::LeftFlow::bytesAvailable() const {
    return m_impl->pending ? 0 : clientSide().bytesAvailable();
}

size_t URLBusinessLogic::LeftFlow::output(char* buf, size_t cap) {
    return clientSide().output(buf, cap);
}

URLBusinessLogic::URLBusinessLogic(ScanServices& services) : m_impl(services, *this) {}

URLBusinessLogic::~URLBusinessLogic() = default;

void URLBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    m_impl.chain = std::move(inner);
    m_impl.innerLeft = m_impl.chain ? &m_impl.chain->left() : nullptr;
    keepAnswersOf(m_impl.chain.get());
}

Flow& URLBusinessLogic::left() {
    if (!m_impl.chain) throw WebEngineException("No left");
    return m_impl.leftHand;
}

Flow& URLBusinessLogic::right() {
    if (Flow* kept = wrappedRight()) return *kept;
    return m_impl.inner().right();
}

URI URLBusinessLogic::getUri() const {
    return m_impl.inner().getUri();
}
Message* URLBusinessLogic::getRequest() {
    return m_impl.inner().getRequest();
}
Message* URLBusinessLogic::getResponse() {
    return m_impl.inner().getResponse();
}

bool URLBusinessLogic::answersWithBlockPage() const {
    return m_impl.blockPage != nullptr || ExchangePolicy::answersWithBlockPage();
}

Transaction* URLBusinessLogic::wrapped() const {
    return m_impl.chain.get();
}

bool URLBusinessLogic::isViaProxy(const Message& message) {
    const auto* request = dynamic_cast<const Request*>(&message);
    return request != nullptr && viaProxy(*request);
}

std::string URLBusinessLogic::urlForLog(const URI& uri) {
    std::string scheme = uri.scheme();
    std::string authority = uri.authority();
    size_t at = authority.rfind('@');
    if (at == std::string::npos) return std::string(uri.fullUri());
    std::string full(uri.fullUri());
    return scheme + authority.substr(at + 1) +
           full.substr(std::min(full.size(), scheme.size() + authority.size()));
}

}  // namespace QOV
