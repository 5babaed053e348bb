// A policy wrapped around an inner transaction: once given one, its hands
// interpose on the inner transaction's hands.
#pragma once

#include <memory>

#include "webengine/flow/Transaction.h"

namespace QOV {

class BusinessLogicTransaction : public Transaction {
  public:
    // Takes ownership of inner and deletes the inner transaction held before.
    virtual void chainTransaction(std::unique_ptr<Transaction> inner) = 0;
};

// A policy around one HTTP exchange that never changes when either side reads:
// its typed request and reading hands are those of the exchange it wraps. They
// stay the same for the wrapped exchange's life, so they are kept when it is
// chained rather than asked through every policy layer on each question.
class ExchangePolicy : public BusinessLogicTransaction {
  public:
    const Request* httpRequest() const final { return m_request; }
    const Response* httpResponse() const override;
    Flow* readingHand(int side) final { return m_reading[side]; }
    ExchangeAnswers exchangeAnswers() final;
    // The wrapped exchange's answer; a policy with a block page of its own says so.
    bool answersWithBlockPage() const override;

  protected:
    // The transaction wrapped, null before one is chained.
    virtual Transaction* wrapped() const = 0;
    // Each policy calls it with what it now wraps (null for nothing).
    void keepAnswersOf(Transaction* inner);
    // The wrapped exchange's right hand where it stays the same; else null.
    Flow* wrappedRight() const { return m_innerRight; }
    // Whether right() is the policy's own hand rather than the wrapped one's.
    virtual bool ownsRight() const { return false; }

  private:
    bool m_chained = false;
    const Request* m_request = nullptr;
    Flow* m_reading[2] = {nullptr, nullptr};
    Flow* m_innerRight = nullptr;
};

}  // namespace QOV
