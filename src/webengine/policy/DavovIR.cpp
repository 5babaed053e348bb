/*
 * Splits the client's stream at a fixed byte count: the prefix takes the first count bytes and the
 * inner chain the rest. Input enters through the left hand and leaves for the server through the
 * right one, prefix first. Both hands work on one Impl, so what the left stores the right sends. A
 * chain has to be attached before bytes pass the prefix, since inner() throws without one.
 */
#include "webengine/policy/DavovIR.h"

#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/LengthEncoding.h"

namespace QOV {

struct DavovIR::Impl {
    LengthEncoding prefix;               // the first count client bytes, until sent
    std::unique_ptr<Transaction> chain;  // the rest of the connection

    explicit Impl(size_t count) : prefix(std::make_unique<FlowStore>(), count) {}

    Transaction& inner() const {
        if (!chain) throw WebEngineException("No child");
        return *chain;
    }
};

class DavovIR::LeftHand : public FlowChain {
  public:
    explicit LeftHand(Impl* impl) : m_impl(impl) {}
    Flow& flow() const override { return m_impl->inner().left(); }

    bool needsInput() const override { return m_impl->prefix.needsInput() || flow().needsInput(); }

    size_t input(const char* data, size_t len) override {
        size_t k = 0;
        // With count 136 and a first piece of 200 bytes, the prefix takes 136 and the inner flow
        // gets the other 64; a first piece of 100 ends here with k = 100.
        if (m_impl->prefix.needsInput()) {
            k = m_impl->prefix.input(data, len);
            if (k == len || m_impl->prefix.needsInput()) return k;
        }
        return k + flow().input(data + k, len - k);
    }

    void eos() override {
        m_impl->prefix.eos();
        flow().eos();
    }

  private:
    Impl* m_impl;
};

class DavovIR::RightHand : public FlowChain {
  public:
    explicit RightHand(Impl* impl) : m_impl(impl) {}
    Flow& flow() const override { return m_impl->inner().right(); }

    bool hasOutput() const override { return m_impl->prefix.hasOutput() || flow().hasOutput(); }

    size_t bytesAvailable() const override {
        return m_impl->prefix.bytesAvailable() + flow().bytesAvailable();
    }

    size_t output(char* buf, size_t cap) override {
        size_t k = m_impl->prefix.output(buf, cap);
        // The inner flow may add bytes only once the prefix is drained, or the server would get
        // them out of order.
        if (k == cap || m_impl->prefix.hasOutput()) return k;
        return k + flow().output(buf + k, cap - k);
    }

  private:
    Impl* m_impl;
};

DavovIR::DavovIR(size_t count)
    : m_impl(std::make_unique<Impl>(count)),
      m_left(std::make_unique<LeftHand>(m_impl.get())),
      m_right(std::make_unique<RightHand>(m_impl.get())) {}

DavovIR::~DavovIR() {
    // The hands point to Impl, so they go before it.
    m_left.reset();
    m_right.reset();
    m_impl.reset();
}

void DavovIR::chainTransaction(std::unique_ptr<Transaction> inner) {
    m_impl->chain = std::move(inner);
    // New hands replace the old, so a reference from an earlier left() or right() call ends here.
    m_left = std::make_unique<LeftHand>(m_impl.get());
    m_right = std::make_unique<RightHand>(m_impl.get());
}

Transaction* DavovIR::innerTransaction() const {
    return m_impl->chain.get();
}

Flow& DavovIR::left() {
    return *m_left;
}
Flow& DavovIR::right() {
    return *m_right;
}

URI DavovIR::getUri() const {
    throw WebEngineException("Unimplemented");
}
Message* DavovIR::getRequest() {
    throw WebEngineException("Unimplemented");
}
Message* DavovIR::getResponse() {
    throw WebEngineException("Unimplemented");
}

}  // namespace QOV
