/*
 * Supplies the fallback behaviour of the flow, filter and transaction bases, and the forwarding
 * that lets one object stand in for another. A chained flow passes its calls to whatever flow()
 * returns at that moment and keeps no bytes itself. Transactions turn their generic messages into
 * typed HTTP ones, with null meaning there is none. A policy gathers the request and hands of the
 * exchange it wraps once, when keepAnswersOf runs, and later answers from those copies, while
 * response and block-page questions still go inward each time.
 */
#include "webengine/Flow.h"

#include "webengine/BusinessLogicTransaction.h"
#include "webengine/Filter.h"
#include "webengine/Request.h"
#include "webengine/Response.h"
#include "webengine/ScanServices.h"
#include "webengine/Transaction.h"
#include "webengine/WebEngineException.h"

namespace QOV {

Flow::~Flow() = default;

// Reports every byte as taken although none is kept, so a caller that advances by the result still
// moves on.
size_t Flow::input(const char*, size_t len) {
    return len;
}

size_t Flow::content(char*, size_t, uint64_t) const {
    return 0;
}

void Flow::keepWhole(uint64_t) {}

std::string_view Flow::wholeContent() const {
    return {};
}

bool FlowChain::needsInput() const {
    return flow().needsInput();
}
size_t FlowChain::input(const char* data, size_t len) {
    return flow().input(data, len);
}
void FlowChain::eos() {
    flow().eos();
}
bool FlowChain::hasOutput() const {
    return flow().hasOutput();
}
size_t FlowChain::bytesAvailable() const {
    return flow().bytesAvailable();
}
size_t FlowChain::output(char* buf, size_t cap) {
    return flow().output(buf, cap);
}
size_t FlowChain::size() const {
    return flow().size();
}
size_t FlowChain::content(char* buf, size_t cap, uint64_t offset) const {
    return flow().content(buf, cap, offset);
}

Filter::~Filter() = default;
const Flow& Filter::left() const {
    // The cast selects the non-const overload; without it this function would call itself forever.
    return const_cast<Filter*>(this)->left();
}
const Flow& Filter::right() const {
    return const_cast<Filter*>(this)->right();
}

const Message* Transaction::getRequest() const {
    return const_cast<Transaction*>(this)->getRequest();
}
const Message* Transaction::getResponse() const {
    return const_cast<Transaction*>(this)->getResponse();
}

const Request* Transaction::httpRequest() const {
    try {
        // The cast gives null for a null message or one of another type; exceptions other than
        // WebEngineException still reach the caller.
        return dynamic_cast<const Request*>(getRequest());
    } catch (const WebEngineException&) {
        return nullptr;  // not an HTTP exchange
    }
}

const Response* Transaction::httpResponse() const {
    try {
        return dynamic_cast<const Response*>(getResponse());
    } catch (const WebEngineException&) {
        return nullptr;
    }
}

Flow* Transaction::readingHand(int) {
    return nullptr;
}

bool Transaction::answersWithBlockPage() const {
    return false;
}

bool Transaction::passesThroughForGood() const {
    return false;
}

// Leaves left and right as ExchangeAnswers initialises them.
ExchangeAnswers Transaction::exchangeAnswers() {
    ExchangeAnswers answers;
    answers.request = httpRequest();
    answers.reading[0] = readingHand(0);
    answers.reading[1] = readingHand(1);
    return answers;
}

const Response* ExchangePolicy::httpResponse() const {
    const Transaction* inner = wrapped();
    return inner ? inner->httpResponse() : nullptr;
}
bool ExchangePolicy::answersWithBlockPage() const {
    const Transaction* inner = wrapped();
    return inner != nullptr && inner->answersWithBlockPage();
}
// The kept pointers are borrowed, so this must run again whenever the wrapped transaction changes;
// null clears them all. With nested policies, chain the innermost first, since an outer one copies
// what the inner one holds at that moment.
void ExchangePolicy::keepAnswersOf(Transaction* inner) {
    const ExchangeAnswers answers = inner ? inner->exchangeAnswers() : ExchangeAnswers{};
    m_chained = inner != nullptr;
    m_request = answers.request;
    m_reading[0] = answers.reading[0];
    m_reading[1] = answers.reading[1];
    m_innerRight = answers.right;
}
ExchangeAnswers ExchangePolicy::exchangeAnswers() {
    ExchangeAnswers answers;
    // A policy's left hand is its own from the moment it wraps an exchange.
    answers.left = m_chained ? &left() : nullptr;
    // Its right hand is the wrapped one's unless it interposes its own.
    answers.right = !m_chained ? nullptr : ownsRight() ? &right() : m_innerRight;
    answers.request = m_request;
    answers.reading[0] = m_reading[0];
    answers.reading[1] = m_reading[1];
    return answers;
}

ScanServices::~ScanServices() = default;

}  // namespace QOV
