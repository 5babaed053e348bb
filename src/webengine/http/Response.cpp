#include "webengine/http/Response.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/flow/Transaction.h"
#include "webengine/http/BodyFraming.h"
#include "webengine/http/HTTPHeader.h"
#include "webengine/http/HTTPSyntax.h"
#include "webengine/http/Request.h"
#include "webengine/http/StartLine.h"

namespace QOV {

namespace {

// The status code as a number; -1 when it is not three decimal digits.
int codeNumber(std::string_view code) {
    if (code.size() != 3) return -1;
    int value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

struct Response::Impl : Pooled {
    StartLine line;
    // Read from the status line as it was checked: views into line.text, which no
    // longer changes once the line is complete.
    std::string_view version;
    std::string_view code;
    std::string_view description;
    int status = -1;  // code as a number
    HTTPHeader header;
    std::unique_ptr<Flow> body;
    const Transaction* transaction = nullptr;
    bool handedOut = false;  // its first bytes (the status line's) were handed out
    bool interim = false;    // a 1xx but 101: no body, the final response follows
    bool settles = true;     // may be kept as its bytes once complete
    // Whether the response still reads: asked several times for every piece, and
    // it changes only in input and eos, which set it again on the way out (also
    // when they throw).
    bool reading = true;

    struct NoteReading {
        Impl& d;
        ~NoteReading() {
            d.reading =
                d.line.needsInput() || d.header.needsInput() || (d.body && d.body->needsInput());
        }
    };

    void readLine(const StatusLine& checked) {
        version = checked.version;
        code = checked.code;
        description = checked.reason;
        status = codeNumber(code);
    }

    const Request* request() const {
        return transaction != nullptr ? transaction->httpRequest() : nullptr;
    }

    // A response to a HEAD has no body, whatever it says; nor has a successful
    // answer to a tunnel request, after which the tunnel begins. A tunnel request
    // refused (a 400, a 407) is answered with a body framed as any other.
    bool requestHasNoResponseBody() const {
        const Request* r = request();
        if (r == nullptr) return false;
        const Request::Method method = r->knownMethod();
        if (method == Request::Method::kHead) return true;
        return method == Request::Method::kConnect && status >= 200 && status <= 299;
    }

    // A switch of protocols is honoured only to a protocol the request asked for;
    // any other 101 would let the server take the connection out of HTTP.
    void checkSwitch() const {
        const Request* r = request();
        const std::string to =
            StringUtil::toLower(StringUtil::trim(header.getFieldValue("Upgrade")));
        if (r != nullptr && !to.empty() && r->hasField("Upgrade")) {
            const std::string asked = StringUtil::toLower(r->getFieldValue("Upgrade"));
            size_t pos = 0;
            while (pos <= asked.size()) {
                size_t comma = asked.find(',', pos);
                if (comma == std::string::npos) comma = asked.size();
                if (StringUtil::trim(asked.substr(pos, comma - pos)) == to) return;
                pos = comma + 1;
            }
        }
        throw WebEngineException("Switching protocols without a matching upgrade request", true);
    }

    void applyBodyRules() {
        const int c = status;
        interim = c >= 100 && c <= 199 && c != 101;
        if (c == 101) checkSwitch();
        if (c == 101 || c == 204 || c == 304) return;
        if (requestHasNoResponseBody()) return;
        // Every 1xx is interim and has no body, whatever fields it carries.
        if (c >= 100 && c <= 199) return;
        // The version passed the status line's check: "HTTP/" in any case, a digit,
        // ".", a digit.
        const bool oneZero = version[5] == '1' && version[7] == '0';
        body = createFramedBody(header, BodyOf::kResponse, oneZero, nullptr);
        // Read until end of stream. The store's byte room is written before it
        // is read: it is not cleared first.
        if (!body) body = std::make_unique_for_overwrite<FlowStore>();
    }
    size_t take(const char* data, size_t len) {
        const NoteReading note{*this};
        size_t taken = 0;
        if (line.needsInput()) {
            // Line ends before the status line (a server's stray CR LF after a
            // body) are relayed with it but do not end it.
            taken = line.input(data, len, isLineEnd, "Status line too long");
            if (line.needsInput()) return taken;
            readLine(checkStatusLine(line.view()));
        }
        if (taken < len && header.needsInput()) {
            taken += header.input(data + taken, len - taken);
            if (!header.needsInput()) applyBodyRules();
        }
        if (taken < len && body && body->needsInput())
            taken += body->input(data + taken, len - taken);
        return taken;
    }

    size_t bytesAvailable() const {
        return line.bytesAvailable() + header.bytesAvailable() +
               (body ? body->bytesAvailable() : 0);
    }

    size_t output(char* buf, size_t cap) {
        size_t n = line.output(buf, cap);
        handedOut = handedOut || n != 0;
        if (line.hasOutput()) return n;
        if (n < cap) n += header.output(buf + n, cap - n);
        if (header.bytesAvailable() != 0) return n;
        if (n < cap && body) n += body->output(buf + n, cap - n);
        return n;
    }
};

// The bytes of a complete interim response follow this in the same block.
struct Response::Settled {
    const Transaction* transaction;
    uint32_t size;   // bytes of the response
    uint32_t begin;  // bytes handed out
    int16_t status;
    char code[3];

    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    static size_t blockSize(size_t size) { return sizeof(Settled) + size; }
    static void drop(Settled* s) noexcept {
        if (s != nullptr) ObjectPool::give(s, blockSize(s->size));
    }
};

// Every member has its initial value in its declaration; made without
// value-initialisation, which would first clear the line's inline room.
Response::Response(const Transaction* transaction)
    : m_impl(std::make_unique_for_overwrite<Impl>()) {
    m_impl->transaction = transaction;
}
Response::~Response() {
    Settled::drop(m_settled);
}

size_t Response::input(const char* data, size_t len) {
    if (data == nullptr || !m_impl) return 0;  // a settled response is complete
    const size_t taken = m_impl->take(data, len);
    const Impl& d = *m_impl;
    // Held interim responses are the ones that pile up: nothing of them has gone.
    if (d.interim && !d.reading && d.settles && !d.handedOut) settle();
    return taken;
}

void Response::settle() {
    Impl& d = *m_impl;
    const size_t size = d.bytesAvailable();
    static_assert(alignof(Settled) <= ObjectPool::detail::kGranule);
    auto* s =
        new (ObjectPool::take(Settled::blockSize(size))) Settled{d.transaction,
                                                                 static_cast<uint32_t>(size),
                                                                 0,
                                                                 static_cast<int16_t>(d.status),
                                                                 {d.code[0], d.code[1], d.code[2]}};
    d.output(s->bytes(), size);
    m_impl.reset();
    m_settled = s;
}

Response::Impl& Response::inflate() const {
    if (m_impl) return *m_impl;
    Settled& s = *m_settled;
    auto impl = std::make_unique<Impl>();
    impl->transaction = s.transaction;
    impl->settles = false;
    // The same bytes pass the same checks and give the same state.
    impl->take(s.bytes(), s.size);
    char skipped[256];
    for (size_t left = s.begin; left != 0;)
        left -= impl->output(skipped, std::min(left, sizeof skipped));
    m_impl = std::move(impl);
    Settled::drop(m_settled);
    m_settled = nullptr;
    return *m_impl;
}

bool Response::needsInput() const {
    return m_impl && m_impl->reading;
}

void Response::eos() {
    if (!m_impl) return;
    Impl& d = *m_impl;
    const Impl::NoteReading note{d};
    d.line.eos();
    d.header.eos();
    if (d.body) d.body->eos();
}

bool Response::hasOutput() const {
    if (!m_impl) return m_settled->begin != m_settled->size;
    const Impl& d = *m_impl;
    return d.line.hasOutput() || d.header.hasOutput() || (d.body && d.body->hasOutput());
}

size_t Response::bytesAvailable() const {
    if (!m_impl) return m_settled->size - m_settled->begin;
    return m_impl->bytesAvailable();
}

size_t Response::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    if (m_impl) return m_impl->output(buf, cap);
    Settled& s = *m_settled;
    const size_t n = std::min<size_t>(cap, s.size - s.begin);
    std::memcpy(buf, s.bytes() + s.begin, n);
    s.begin += static_cast<uint32_t>(n);
    return n;
}

size_t Response::size() const {
    return m_impl && m_impl->body ? m_impl->body->size() : 0;
}

size_t Response::content(char* buf, size_t cap, uint64_t offset) const {
    return m_impl && m_impl->body ? m_impl->body->content(buf, cap, offset) : 0;
}

void Response::keepWhole(uint64_t maximum) {
    if (m_impl && m_impl->body) m_impl->body->keepWhole(maximum);
}

std::string_view Response::wholeContent() const {
    return m_impl && m_impl->body ? m_impl->body->wholeContent() : std::string_view{};
}

bool Response::isMetadataComplete() const {
    return !m_impl || (!m_impl->line.needsInput() && m_impl->header.isMetadataComplete());
}

bool Response::hasField(const std::string& name) const {
    return inflate().header.hasField(name);
}
std::string Response::getFieldValue(const std::string& name) const {
    return inflate().header.getFieldValue(name);
}
void Response::setFieldValue(const std::string& name, const std::string& value) {
    inflate().header.setFieldValue(name, value);
}
void Response::deleteField(const std::string& name) {
    inflate().header.deleteField(name);
}
std::string Response::headers() const {
    return inflate().header.headers();
}

std::string Response::getCode() const {
    if (!m_impl) return std::string(m_settled->code, sizeof m_settled->code);
    return std::string(m_impl->code);
}
int Response::statusCode() const {
    return m_impl ? m_impl->status : m_settled->status;
}
std::string Response::getDescription() const {
    return std::string(inflate().description);
}

}  // namespace QOV
