#include "webengine/http/HTTPTransaction.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "webengine/base/StringUtil.h"
#include "webengine/http/Request.h"
#include "webengine/http/Response.h"

namespace QOV {

const char* const kHTTPContinueResponse = "100";
const char* const kHTTPContinueExpect = "100-continue";
const char* const METHOD_CONNECT = "connect";

namespace {

// What the hands of one exchange share.
struct ExchangeState {
    ScanServices& services;
    Request request;
    // The responses in arrival order: interim 1xx ones, then the final one. Only
    // the last one may still be reading; finished interim ones are dropped from
    // the front. The first is held here (most exchanges have no other), the
    // others in `later`, whose first slot is response number `laterBase`; slots
    // of dropped ones are released, and reused once half of `later` is dropped.
    mutable Response first;
    std::vector<std::unique_ptr<Response>, PoolAllocator<std::unique_ptr<Response>>> later;
    size_t laterBase = 1;
    size_t checked = 0;  // responses whose interim test has been made
    size_t dropped = 0;  // responses dropped from the front
    // Responses before this one (counted from the first not dropped) have handed
    // out everything and are complete, so neither choice walks a long run of
    // interim responses again.
    mutable size_t outputCursor = 0;

    ExchangeState(ScanServices& s, const Transaction* owner) : services(s), first(owner) {}

    size_t total() const { return laterBase + later.size(); }
    size_t count() const { return total() - dropped; }
    Response& at(size_t i) const {
        const size_t n = dropped + i;
        return n == 0 ? first : *later[n - laterBase];
    }

    Response& last() const { return later.empty() ? first : *later.back(); }
    Response& forInput() { return last(); }

    Response& forOutput() const {
        if (later.empty()) return first;  // no interim response
        if (count() == 1) return at(0);
        while (outputCursor + 1 < count() && !at(outputCursor).hasOutput() &&
               !at(outputCursor).needsInput())
            ++outputCursor;
        for (size_t i = outputCursor; i < count(); ++i)
            if (at(i).hasOutput()) return at(i);
        return last();
    }

    void add(const Transaction* owner) { later.push_back(std::make_unique<Response>(owner)); }

    void dropFinished() {
        if (later.empty()) return;  // a single response is never dropped
        while (count() > 1 && !at(0).needsInput() && !at(0).hasOutput()) {
            if (dropped >= laterBase) later[dropped - laterBase].reset();
            ++dropped;
            if (outputCursor > 0) --outputCursor;
        }
        const size_t released = dropped > laterBase ? dropped - laterBase : 0;
        if (released > 16 && released * 2 > later.size()) {
            later.erase(later.begin(), later.begin() + static_cast<ptrdiff_t>(released));
            laterBase += released;
        }
    }
};

}  // namespace

// A hand reads into one message and hands out another. The concrete hand names
// both by their type, so that every question a piece asks reaches the message in
// one call.
template <typename Self>
class HTTPTransactionHand : public Flow {
  public:
    explicit HTTPTransactionHand(ExchangeState& impl) : m_impl(impl) {}

    bool needsInput() const final { return self().in().needsInput(); }
    void eos() final { self().in().eos(); }
    bool hasOutput() const final { return self().out().hasOutput(); }
    size_t bytesAvailable() const final { return self().out().bytesAvailable(); }
    size_t output(char* buf, size_t cap) final {
        size_t n = self().out().output(buf, cap);
        m_impl.dropFinished();
        return n;
    }
    size_t size() const final { return self().out().size(); }
    size_t content(char* buf, size_t cap, uint64_t offset) const final {
        return self().out().content(buf, cap, offset);
    }
    void keepWhole(uint64_t maximum) final { self().out().keepWhole(maximum); }
    std::string_view wholeContent() const final { return self().out().wholeContent(); }

  protected:
    const Self& self() const { return static_cast<const Self&>(*this); }
    ExchangeState& m_impl;
};

class HTTPTransaction::LeftHand final : public HTTPTransactionHand<HTTPTransaction::LeftHand> {
  public:
    using HTTPTransactionHand::HTTPTransactionHand;
    Request& in() const { return m_impl.request; }
    Response& out() const { return m_impl.forOutput(); }
    size_t input(const char* data, size_t len) override { return in().input(data, len); }
};

class HTTPTransaction::RightHand final : public HTTPTransactionHand<HTTPTransaction::RightHand> {
  public:
    RightHand(ExchangeState& impl, HTTPTransaction& owner)
        : HTTPTransactionHand(impl), m_owner(owner) {}
    Response& in() const { return m_impl.forInput(); }
    Request& out() const { return m_impl.request; }
    size_t input(const char* data, size_t len) override {
        size_t taken = in().input(data, len);
        while (m_owner.checkForContinuation() && taken < len)
            taken += in().input(data + taken, len - taken);
        return taken;
    }

  private:
    HTTPTransaction& m_owner;
};

// The state and both hands in one allocation.
struct HTTPTransaction::Impl : ExchangeState, Pooled {
    Impl(ScanServices& services, HTTPTransaction& owner)
        : ExchangeState(services, &owner), left(*this), right(*this, owner) {}
    LeftHand left;
    RightHand right;
};

HTTPTransaction::HTTPTransaction(ScanServices& services)
    : m_impl(std::make_unique<Impl>(services, *this)) {}

HTTPTransaction::~HTTPTransaction() = default;

Flow& HTTPTransaction::left() {
    return m_impl->left;
}
Flow& HTTPTransaction::right() {
    return m_impl->right;
}

Message* HTTPTransaction::getRequest() {
    return &m_impl->request;
}
Message* HTTPTransaction::getResponse() {
    return &m_impl->forOutput();
}

const Request* HTTPTransaction::httpRequest() const {
    return &m_impl->request;
}
const Response* HTTPTransaction::httpResponse() const {
    return &m_impl->forOutput();
}

Flow* HTTPTransaction::readingHand(int side) {
    if (side == 0) return &m_impl->request;
    return &m_impl->right;
}

ExchangeAnswers HTTPTransaction::exchangeAnswers() {
    ExchangeAnswers answers;
    answers.left = &m_impl->left;
    answers.right = &m_impl->right;
    answers.request = &m_impl->request;
    answers.reading[0] = &m_impl->request;
    answers.reading[1] = &m_impl->right;
    return answers;
}

bool HTTPTransaction::checkForContinuation() {
    Impl& d = *m_impl;
    if (d.checked == d.dropped + d.count()) return false;
    Response& last = d.last();
    if (!last.isMetadataComplete()) return false;
    ++d.checked;
    // Every 1xx but 101 (which ends HTTP on the connection) is interim: 100 with
    // or without an Expect, 102, 103 Early Hints. The final response follows.
    const int code = last.statusCode();
    if (code >= 100 && code <= 199 && code != 101) {
        d.add(this);
        return true;
    }
    return false;
}

URI HTTPTransaction::getUri() const {
    const Request& request = m_impl->request;
    // The Host value is read where it is stored.
    std::string spare;
    std::string_view host;
    if (!request.hostField(host, spare)) {
        spare = m_impl->services.address();
        host = spare;
    } else {
        // The port is dropped; an IPv6 literal keeps its brackets and colons.
        const bool literal = !host.empty() && host[0] == '[';
        size_t cut = literal ? host.find(']') : host.find(':');
        if (literal && cut != std::string_view::npos) ++cut;
        if (cut != std::string_view::npos) host = host.substr(0, cut);
    }
    const Request::Method method = request.knownMethod();
    std::string_view target =
        method == Request::Method::kOptions ? std::string_view("/") : request.getResource();
    if (target.empty()) target = "/";
    const std::string_view scheme = method == Request::Method::kConnect ? "https" : "http";
    // Origin form: the scheme is ours, so that nothing in the target (such as
    // "/r?u=http://x") is read as one.
    if (target[0] == '/') return URI(scheme, host, target);
    URI uri{std::string(target)};
    if (uri.scheme().empty()) uri.setScheme(std::string(scheme));
    return uri;
}

}  // namespace QOV
