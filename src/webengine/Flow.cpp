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

size_t Flow::input(const char*, size_t len) {
    return len;
}

size_t Flow::content(char*, size_t, uint64_t) const {
    return 0;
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

const Response* ExchangePolicy::httpResponse() const {
    const Transaction* inner = wrapped();
    return inner ? inner->httpResponse() : nullptr;
}
void ExchangePolicy::keepAnswersOf(Transaction* inner) {
    m_request = inner ? inner->httpRequest() : nullptr;
    m_reading[0] = inner ? inner->readingHand(0) : nullptr;
    m_reading[1] = inner ? inner->readingHand(1) : nullptr;
}

ScanServices::~ScanServices() = default;

}  // namespace QOV
