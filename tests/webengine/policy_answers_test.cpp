// A policy keeps the typed request and the reading hands of the exchange it wraps;
// what it keeps must agree with asking the wrapped exchange, also after it is
// given another exchange or none.
#include <gtest/gtest.h>

#include <memory>

#include "chain_test_support.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/http/Request.h"
#include "webengine/policy/ContentBusinessLogic.h"
#include "webengine/policy/StreamingBusinessLogic.h"
#include "webengine/policy/URLBusinessLogic.h"

namespace {

bool acceptUrl(void*, uint32_t, const char*, bool) {
    return true;
}
bool acceptScan(void*, uint32_t, const char*, uint64_t, const char*) {
    return true;
}

// The answers asked of the wrapped exchange itself, the way a caller without
// kept answers would.
void expectAnswersOf(QOV::Transaction& policy, QOV::Transaction& exchange) {
    const auto* request = dynamic_cast<const QOV::Request*>(exchange.getRequest());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(policy.httpRequest(), request);
    EXPECT_EQ(policy.readingHand(0), exchange.readingHand(0));
    EXPECT_EQ(policy.readingHand(1), exchange.readingHand(1));
    EXPECT_NE(policy.readingHand(1), nullptr);
}

// A helper that accepts every lookup and scan, and one policy of each kind.
struct AcceptingPolicies {
    AcceptingPolicies() {
        helper.registerLYRUrlCallback(&acceptUrl, nullptr);
        helper.registerScanCallback(&acceptScan, nullptr, 0);
    }
    chaintest::EngineTestEnvironment environment;
    QOV::BusinessLogicHelper helper;
    QOV::ContentBusinessLogic content{helper};
    QOV::StreamingBusinessLogic streaming{helper};
    QOV::URLBusinessLogic url{helper};
};

TEST(PolicyAnswers, EveryLayerAnswersForTheExchangeItNowWraps) {
    AcceptingPolicies p;
    for (QOV::BusinessLogicTransaction* policy :
         std::initializer_list<QOV::BusinessLogicTransaction*>{&p.content, &p.streaming, &p.url}) {
        SCOPED_TRACE(typeid(*policy).name());
        EXPECT_EQ(policy->httpRequest(), nullptr);
        EXPECT_EQ(policy->readingHand(0), nullptr);
        EXPECT_EQ(policy->readingHand(1), nullptr);

        auto first = std::make_unique<QOV::HTTPTransaction>(p.helper);
        QOV::HTTPTransaction* firstRaw = first.get();
        policy->chainTransaction(std::move(first));
        expectAnswersOf(*policy, *firstRaw);

        // The exchange held before is deleted: nothing of it may be kept.
        auto second = std::make_unique<QOV::HTTPTransaction>(p.helper);
        QOV::HTTPTransaction* secondRaw = second.get();
        policy->chainTransaction(std::move(second));
        expectAnswersOf(*policy, *secondRaw);

        policy->chainTransaction(nullptr);
        EXPECT_EQ(policy->httpRequest(), nullptr);
        EXPECT_EQ(policy->readingHand(0), nullptr);
        EXPECT_EQ(policy->readingHand(1), nullptr);
    }
}

// The full stack the helper builds for each request answers, at its top, for the
// exchange at its bottom, and keeps answering so while the request is read.
TEST(PolicyAnswers, TheHelpersStackAnswersForItsExchange) {
    chaintest::EngineTestEnvironment environment;
    QOV::BusinessLogicHelper helper;
    helper.registerLYRUrlCallback(&acceptUrl, nullptr);
    helper.registerScanCallback(&acceptScan, nullptr, 0);
    std::unique_ptr<QOV::Transaction> stack = helper.createHTTPExchange();
    ASSERT_TRUE(dynamic_cast<QOV::URLBusinessLogic*>(stack.get()) != nullptr);

    const QOV::Request* before = stack->httpRequest();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(stack->readingHand(0), before) << "the request itself tells whether it reads";
    EXPECT_EQ(static_cast<const QOV::Message*>(before), stack->getRequest());

    const std::string request = "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n";
    stack->left().input(request.data(), request.size());
    EXPECT_EQ(stack->httpRequest(), before);
    EXPECT_EQ(static_cast<const QOV::Message*>(stack->httpRequest()), stack->getRequest());
    EXPECT_FALSE(stack->readingHand(0)->needsInput());
    EXPECT_EQ(stack->readingHand(0)->needsInput(), stack->left().needsInput());
    EXPECT_EQ(stack->readingHand(1)->needsInput(), stack->right().needsInput());
}

// The right hand a policy tells once (and answers from what it keeps) is the one
// its right() gives, and follows the exchange it now wraps.
TEST(PolicyAnswers, TheRightHandToldIsTheOneInUse) {
    AcceptingPolicies p;
    struct Case {
        QOV::BusinessLogicTransaction* policy;
        bool ownHand;  // interposes its own right hand on the exchange's
    };
    for (const Case& c : {Case{&p.content, true}, Case{&p.streaming, false}, Case{&p.url, false}}) {
        SCOPED_TRACE(typeid(*c.policy).name());
        EXPECT_EQ(c.policy->exchangeAnswers().right, nullptr);
        for (int round = 0; round < 2; ++round) {
            auto exchange = std::make_unique<QOV::HTTPTransaction>(p.helper);
            QOV::Flow* exchangeRight = &exchange->right();
            c.policy->chainTransaction(std::move(exchange));
            QOV::Flow* told = c.policy->exchangeAnswers().right;
            EXPECT_EQ(told, &c.policy->right());
            EXPECT_EQ(told == exchangeRight, !c.ownHand);
        }
        c.policy->chainTransaction(nullptr);
        EXPECT_EQ(c.policy->exchangeAnswers().right, nullptr);
    }

    std::unique_ptr<QOV::Transaction> stack = p.helper.createHTTPExchange();
    EXPECT_EQ(stack->exchangeAnswers().right, &stack->right());
}

}  // namespace
