// The URL policy: wraps one HTTP request's transaction chain, has the request's URL
// looked up once its start line and header block have arrived, lets the request
// through to the server at once and holds the answer until the verdict. A blocking
// verdict gives the client a reputation block page; what the server answers is
// still taken in by the inner transaction but never reaches the client.
//
// The URL looked up is the one a server acts on (URI::normalized). When its path
// holds encoded separators that common servers decode, that reading is looked up as
// well, and the stricter verdict holds: the first block installs the page at once; the
// answer is released only once every lookup made has answered clean (a lookup not
// made, or one handed back without a verdict at its time-out, counts as clean). The
// page and the block report still name the URL as the client wrote it.
#pragma once

#include <memory>
#include <string>

#include "webengine/base/Flow.h"
#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanResultHandler.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

class BlockPage;
class Message;

class URLBusinessLogic : public ExchangePolicy {
  public:
    explicit URLBusinessLogic(ScanServices& services);
    ~URLBusinessLogic() override;
    URLBusinessLogic(const URLBusinessLogic&) = delete;
    URLBusinessLogic& operator=(const URLBusinessLogic&) = delete;

    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    Flow& left() override;   // throws "No left" before a chain is attached
    Flow& right() override;  // the inner chain's, before and after a block
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    bool answersWithBlockPage() const override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    // Whether a request came in proxy form or as a tunnel request: CONNECT, or a
    // resource that does not start with "/" (an absolute URL), except OPTIONS *.
    static bool isViaProxy(const Message& request);
    // The URL as it may appear in a log line: without its user information.
    static std::string urlForLog(const URI& uri);

    class Impl;

  protected:
    Transaction* wrapped() const override;

  private:
    // The client's side: every operation it does not change goes straight to the
    // inner hand (kept when the chain is attached), not through a further call
    // that looks it up.
    class LeftFlow final : public FlowChain {
      public:
        explicit LeftFlow(Impl* impl) : m_impl(impl) {}
        Flow& flow() const override;
        bool needsInput() const override;
        size_t input(const char* data, size_t len) override;
        void eos() override;
        bool hasOutput() const override;
        size_t bytesAvailable() const override;
        size_t output(char* buf, size_t cap) override;
        size_t size() const override;
        size_t content(char* buf, size_t cap, uint64_t offset) const override;

      private:
        // The page once blocked, else the inner chain's left hand.
        Flow& clientSide() const;
        Impl* m_impl;
    };

  public:
    // The policy's state, held in the policy itself: one allocation per request
    // rather than two.
    class Impl : public ScanResultHandler {
      public:
        Impl(ScanServices& services, const URLBusinessLogic& owner);
        ~Impl() override;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        Transaction& inner() const;
        // Runs after every piece of client input until the URL has been looked up.
        void check();
        // The verdict of the lookup of the URL as normalised.
        void scan_result(const ScanResults& results) override;
        // A verdict of either lookup; `due` is that lookup's flag.
        void verdict(const ScanResults& results, bool& due);

        // Receives the verdict of the lookup of the URL with its separators decoded.
        class DecodedLookup final : public ScanResultHandler {
          public:
            explicit DecodedLookup(Impl& impl) : m_impl(impl) {}
            void scan_result(const ScanResults& results) override {
                m_impl.decodedRegistered = false;
                m_impl.verdict(results, m_impl.decodedVerdictDue);
            }

          private:
            Impl& m_impl;
        };

        ScanServices& services;
        const URLBusinessLogic* owner;
        std::unique_ptr<Transaction> chain;
        Flow* innerLeft = nullptr;  // the chain's left hand, which stays the same
        LeftFlow leftHand;          // in use while there is a chain
        bool unchecked = true;
        bool pending = true;
        // Lookups made whose verdict has not come yet.
        bool verdictDue = false;
        bool decodedVerdictDue = false;
        // Lookups the services may still hold this policy's handler for: made and
        // not yet answered (a refused one stays registered until withdrawn).
        bool registered = false;
        bool decodedRegistered = false;
        DecodedLookup decodedLookup;
        std::unique_ptr<BlockPage> blockPage;
    };

  private:
    Impl m_impl;
};

}  // namespace QOV
