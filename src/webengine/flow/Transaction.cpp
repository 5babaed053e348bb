/*
 * Supplies the default answers of a transaction and the forwarding that lets a policy wrap an
 * exchange. The typed queries go through the virtual getRequest and getResponse and turn
 * WebEngineException into null. A policy copies the wrapped exchange's lasting answers in
 * keepAnswersOf and builds its own exchangeAnswers from that copy, while the response and the
 * block page question are put to the wrapped one each time.
 */
#include "webengine/flow/Transaction.h"

#include "webengine/base/WebEngineException.h"
#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

const Message* Transaction::getRequest() const {
    return const_cast<Transaction*>(this)->getRequest();
}
const Message* Transaction::getResponse() const {
    return const_cast<Transaction*>(this)->getResponse();
}

const Request* Transaction::httpRequest() const {
    try {
        const Message* request = getRequest();
        return request ? request->asRequest() : nullptr;
    } catch (const WebEngineException&) {
        return nullptr;  // not an HTTP exchange
    }
}

const Response* Transaction::httpResponse() const {
    try {
        const Message* response = getResponse();
        return response ? response->asResponse() : nullptr;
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

// left and right stay null here, since this class cannot promise that a subclass keeps the same
// hands for life.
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
// Must run again whenever the wrapped transaction is replaced, as the kept pointers come from the
// old one; null clears them all.
void ExchangePolicy::keepAnswersOf(Transaction* inner) {
    const ExchangeAnswers answers = inner ? inner->exchangeAnswers() : ExchangeAnswers{};
    m_chained = inner != nullptr;
    m_request = answers.request;
    m_reading[0] = answers.reading[0];
    m_reading[1] = answers.reading[1];
    m_innerRight = answers.right;
}
// Works from what keepAnswersOf stored, so that call comes first. With nothing wrapped, both hands
// are null.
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
