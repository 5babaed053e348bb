/*
 * Bytes pass through three stages in a fixed order, status line, header block and body, and are
 * handed out again in that same order. One input call gives each stage what the stage before it
 * left, so a single piece of data can end the line, fill the header and begin the body. The body
 * object does not exist until the header block is complete, because its framing depends on the
 * status code, the request's method and the fields.
 */
#include "webengine/Response.h"

#include "webengine/BodyFraming.h"
#include "webengine/FlowStore.h"
#include "webengine/HTTPHeader.h"
#include "webengine/HTTPSyntax.h"
#include "webengine/Request.h"
#include "webengine/StartLine.h"
#include "webengine/StringUtil.h"
#include "webengine/Transaction.h"
#include "webengine/WebEngineException.h"

namespace QOV {

namespace {

// The status code as a number; -1 when it is not three decimal digits.
int statusCode(const std::string& code) {
    // The -1 matches none of the code comparisons in applyBodyRules, so such a code is treated
    // like an ordinary response.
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
    std::string code;
    std::string description;
    StartLine line;
    HTTPHeader header;
    std::unique_ptr<Flow> body;
    // Not owned, and may be null; request() is the one place that follows it.
    const Transaction* transaction = nullptr;
    // Whether the response still reads: asked several times for every piece, and
    // it changes only in input and eos, which set it again on the way out (also
    // when they throw).
    bool reading = true;

    // Declared at the top of input and eos, so its destructor recomputes reading on every way out.
    // A new method that feeds or ends a stage needs one too, or needsInput() answers from a stale
    // value.
    struct NoteReading {
        Impl& d;
        ~NoteReading() {
            d.reading = d.line.flow.needsInput() || d.header.needsInput() ||
                        (d.body && d.body->needsInput());
        }
    };

    // Steps from word to word. In "HTTP/1.1 404 Not Found" pos goes from 0 to 8, the end of the
    // version, then to 9; end is 12, so code is "404" and description starts at 13. Without a
    // reason phrase description stays empty.
    void parseLine() {
        const std::string_view text = line.text;
        size_t pos = StringUtil::findNonWhiteSpace(text);
        pos =
            pos == std::string::npos ? pos : StringUtil::findWhiteSpace(text, pos);  // the version
        pos = pos == std::string::npos ? pos : StringUtil::findNonWhiteSpace(text, pos);
        if (pos == std::string::npos) return;
        size_t end = StringUtil::findWhiteSpace(text, pos);
        code = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos) return;
        const size_t first = StringUtil::findNonWhiteSpace(text, end);
        if (first != std::string::npos)
            description = text.substr(first, StringUtil::findLastNonWhiteSpace(text) - first + 1);
    }

    const Request* request() const {
        return transaction != nullptr ? transaction->httpRequest() : nullptr;
    }

    // A response to these has no body, whatever it says.
    bool requestHasNoResponseBody() const {
        const Request* r = request();
        if (r == nullptr) return false;
        const std::string& method = r->getMethod();
        return StringUtil::equalsIgnoringCase(method, "connect") ||
               StringUtil::equalsIgnoringCase(method, "head");
    }

    // A switch of protocols is honoured only to a protocol the request asked for;
    // any other 101 would let the server take the connection out of HTTP.
    void checkSwitch() const {
        const Request* r = request();
        const std::string to =
            StringUtil::toLower(StringUtil::trim(header.getFieldValue("Upgrade")));
        // The response's whole field value is compared as one name, while the request's is split
        // at commas: "h2c, websocket" accepts an answer of "WebSocket", as both sides are
        // lowercased and trimmed.
        if (r != nullptr && !to.empty() && r->hasField("Upgrade")) {
            const std::string asked = StringUtil::toLower(r->getFieldValue("Upgrade"));
            size_t pos = 0;
            while (pos <= asked.size()) {
                size_t comma = asked.find(',', pos);
                // The last piece has no comma after it; ending it at size() puts pos at size() +
                // 1, which stops the loop.
                if (comma == std::string::npos) comma = asked.size();
                if (StringUtil::trim(asked.substr(pos, comma - pos)) == to) return;
                pos = comma + 1;
            }
        }
        throw WebEngineException("Switching protocols without a matching upgrade request", true);
    }

    // Runs once, when the header block completes. Returning early leaves body null, and the
    // response then ends with its header.
    void applyBodyRules() {
        const int c = statusCode(code);
        if (c == 101) checkSwitch();
        if (c == 101 || c == 204 || c == 304) return;
        if (requestHasNoResponseBody()) return;
        // Every 1xx is interim and has no body, whatever fields it carries.
        if (c >= 100 && c <= 199) return;
        const std::string_view text = line.text;
        // The text may begin with line ends kept from before the status line, so the version is
        // looked for at the first other byte.
        const size_t first = text.find_first_not_of(StringUtil::kWhiteSpaces);
        const bool oneZero = first != std::string::npos &&
                             StringUtil::equalsIgnoringCase(text.substr(first, 8), "http/1.0");
        // A null result means the fields gave no framing.
        body = createFramedBody(header, BodyOf::kResponse, oneZero, nullptr);
        if (!body) body = std::make_unique<FlowStore>();  // read until end of stream
    }
};

Response::Response(const Transaction* transaction) : m_impl(std::make_unique<Impl>()) {
    m_impl->transaction = transaction;
}
Response::~Response() = default;

size_t Response::input(const char* data, size_t len) {
    Impl& d = *m_impl;
    if (data == nullptr) return 0;
    const Impl::NoteReading note{d};
    size_t taken = 0;
    if (d.line.flow.needsInput()) {
        // Line ends before the status line (a server's stray CR LF after a body)
        // are relayed with it but do not end it.
        taken = d.line.input(data, len, isLineEnd, "Status line too long");
        if (d.line.flow.needsInput()) return taken;
        // The check comes before parseLine and throws on a malformed line, so code is filled only
        // from a line that has a three-digit status code.
        checkStatusLine(d.line.text);
        d.parseLine();
    }
    if (taken < len && d.header.needsInput()) {
        taken += d.header.input(data + taken, len - taken);
        if (!d.header.needsInput()) d.applyBodyRules();
    }
    if (taken < len && d.body && d.body->needsInput())
        taken += d.body->input(data + taken, len - taken);
    // Less than len once the response is complete; the bytes left over are the caller's.
    return taken;
}

bool Response::needsInput() const {
    return m_impl->reading;
}

void Response::eos() {
    Impl& d = *m_impl;
    const Impl::NoteReading note{d};
    d.line.flow.eos();
    d.header.eos();
    if (d.body) d.body->eos();
}

bool Response::hasOutput() const {
    const Impl& d = *m_impl;
    return d.line.flow.hasOutput() || d.header.hasOutput() || (d.body && d.body->hasOutput());
}

size_t Response::bytesAvailable() const {
    const Impl& d = *m_impl;
    return d.line.flow.bytesAvailable() + d.header.bytesAvailable() +
           (d.body ? d.body->bytesAvailable() : 0);
}

size_t Response::output(char* buf, size_t cap) {
    Impl& d = *m_impl;
    size_t n = d.line.flow.output(buf, cap);
    // Each stage must be drained before the next one writes, or header or body bytes would
    // overtake earlier ones.
    if (d.line.flow.hasOutput()) return n;
    if (n < cap) n += d.header.output(buf + n, cap - n);
    if (d.header.bytesAvailable() != 0) return n;
    if (n < cap && d.body) n += d.body->output(buf + n, cap - n);
    return n;
}

// Size and content cover the body alone, without the status line and header, and give 0 while
// there is no body.
size_t Response::size() const {
    return m_impl->body ? m_impl->body->size() : 0;
}

size_t Response::content(char* buf, size_t cap, uint64_t offset) const {
    return m_impl->body ? m_impl->body->content(buf, cap, offset) : 0;
}

bool Response::isMetadataComplete() const {
    return !m_impl->line.flow.needsInput() && m_impl->header.isMetadataComplete();
}

bool Response::hasField(const std::string& name) const {
    return m_impl->header.hasField(name);
}
std::string Response::getFieldValue(const std::string& name) const {
    return m_impl->header.getFieldValue(name);
}
// Changes the header only: the body's framing was settled when the header block completed and is
// not chosen again.
void Response::setFieldValue(const std::string& name, const std::string& value) {
    m_impl->header.setFieldValue(name, value);
}
void Response::deleteField(const std::string& name) {
    m_impl->header.deleteField(name);
}
std::string Response::headers() const {
    return m_impl->header.headers();
}

std::string Response::getCode() const {
    return m_impl->code;
}
std::string Response::getDescription() const {
    return m_impl->description;
}

}  // namespace QOV
