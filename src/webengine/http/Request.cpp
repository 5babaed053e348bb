#include "webengine/http/Request.h"

#include <vector>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPHeader.h"
#include "webengine/http/HTTPMessage.h"
#include "webengine/http/HTTPSyntax.h"
#include "webengine/http/StartLine.h"

namespace QOV {

const char* const kHTTPProtocolOneOne = "http/1.1";
const char* const kHTTPProtocolOneZero = "http/1.0";

namespace {

// Splits line on white space into at most `max` words (the first `max` ones);
// answers how many it found.
size_t words(std::string_view line, std::string_view* out, size_t max) {
    size_t count = 0;
    size_t pos = 0;
    while (count < max) {
        pos = line.find_first_not_of(StringUtil::kWhiteSpaces, pos);
        if (pos == std::string::npos) break;
        size_t end = line.find_first_of(StringUtil::kWhiteSpaces, pos);
        out[count++] = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
    }
    return count;
}

Request::Method methodOf(std::string_view method) {
    if (method.size() == 4 && StringUtil::equalsIgnoringCase(method, "head"))
        return Request::Method::kHead;
    if (method.size() != 7) return Request::Method::kOther;
    if (StringUtil::equalsIgnoringCase(method, "connect")) return Request::Method::kConnect;
    if (StringUtil::equalsIgnoringCase(method, "options")) return Request::Method::kOptions;
    return Request::Method::kOther;
}

}  // namespace

struct Request::Impl {
    StartLine line;
    // The request line's words: views into line.text, which no longer changes once
    // the line is complete.
    std::string_view method;
    std::string_view resource;
    std::string_view protocol;
    Method known = Method::kOther;
    HTTPMessage message;
    // The Host value as the header check read it, where it lies in the header
    // block: the lookup of the exchange's URL reads it again. Kept only for a
    // value of one line, and forgotten when the header is edited.
    enum class HostKept : uint8_t { kNo, kAbsent, kInPlace };
    HostKept hostKept = HostKept::kNo;
    std::string_view host;
    bool made = false;  // the message is read: the request line is complete or the stream ended
    bool headerChecked = false;
    // Whether the request still reads: asked many times for every piece, and it
    // changes only in input and eos, which set it again on the way out (also when
    // they throw).
    bool reading = true;

    struct NoteReading {
        Impl& d;
        ~NoteReading() { d.reading = d.line.needsInput() || !d.made || d.message.needsInput(); }
    };

    // One Host, without a NUL (refused with the line) or a comma: two would be
    // looked up as one joined name while a server picks either.
    static inline const std::string kHost = "Host";

    const HTTPHeader& header() const { return message.header(); }

    void checkHeader() {
        std::string_view value;
        std::string spare;
        if (header().fieldCount(HTTPHeader::Field::kHost) > 1) throwMoreThanOneHost();
        if (!header().fieldValueView(HTTPHeader::Field::kHost, value, spare)) {
            hostKept = HostKept::kAbsent;
            return;
        }
        if (value.find(',') != value.npos) throwMoreThanOneHost();
        if (value.data() != spare.data()) {
            host = value;
            hostKept = HostKept::kInPlace;
        }
    }
    [[noreturn]] static void throwMoreThanOneHost() {
        throw WebEngineException("More than one Host", true);
    }

    // The request line is checked: its version is HTTP/1.x in any case.
    void makeMessage() {
        made = true;
        known = methodOf(method);
        const bool oneZero = protocol[7] == '0';
        // A tunnel request has no body: what follows it is the tunnel. Every other
        // request is read with the body its framing fields give, as the server
        // reads it, so that a GET carrying a body cannot hide the next request.
        const bool tunnel = (oneZero || protocol[7] == '1') && known == Method::kConnect;
        message.setBodyRules(oneZero, !tunnel);
    }
};

inline Request::Impl& Request::impl() {
    return m_state.get<Impl>();
}
inline const Request::Impl& Request::impl() const {
    return m_state.get<Impl>();
}

// Default-initialised: every member has its initial value in its declaration, and
// clearing the whole state first would also clear the line's inline room.
Request::Request() {
    m_state.make<Impl>();
}
Request::~Request() {
    m_state.end<Impl>();
}

size_t Request::input(const char* data, size_t len) {
    Impl& d = impl();
    if (data == nullptr) return 0;
    const Impl::NoteReading note{d};
    size_t taken = 0;
    if (d.line.needsInput()) {
        // White space before the request line (a lone CR LF between requests) is
        // relayed with it but does not end it.
        taken = d.line.input(
            data, len, [](char c) { return HTTPUtil::isWhiteSpace(c); }, "Request line too long");
        // What cannot start a request ends the connection before it is passed on;
        // a whole line is read as a server reads it, or refused.
        if (d.line.needsInput()) {
            checkRequestLinePrefix(d.line.view());
            return taken;
        }
        // The words as the check split them: every separator a server may take
        // (vertical tab and form feed too) separates them here as well.
        const StartLineWords w = checkRequestLine(d.line.view());
        d.method = w[0];
        d.resource = w[1];
        d.protocol = w[2];
        d.makeMessage();
    }
    if (taken < len && d.message.needsInput()) taken += d.message.input(data + taken, len - taken);
    if (!d.headerChecked && d.made && d.message.isMetadataComplete()) {
        d.headerChecked = true;
        d.checkHeader();
    }
    return taken;
}

bool Request::needsInput() const {
    return impl().reading;
}

void Request::eos() {
    Impl& d = impl();
    const Impl::NoteReading note{d};
    d.line.eos();
    if (!d.made) {
        // No request line: nothing that follows is a body.
        d.made = true;
        d.message.setBodyRules(false, false);
    }
    d.message.eos();
}

bool Request::hasOutput() const {
    const Impl& d = impl();
    return d.line.hasOutput() || (d.made && d.message.hasOutput());
}

size_t Request::bytesAvailable() const {
    const Impl& d = impl();
    return d.line.bytesAvailable() + (d.made ? d.message.bytesAvailable() : 0);
}

size_t Request::output(char* buf, size_t cap) {
    Impl& d = impl();
    size_t n = d.line.output(buf, cap);
    if (n < cap && d.made && !d.line.hasOutput()) n += d.message.output(buf + n, cap - n);
    return n;
}

size_t Request::size() const {
    return impl().made ? impl().message.size() : 0;
}

size_t Request::content(char* buf, size_t cap, uint64_t offset) const {
    return impl().made ? impl().message.content(buf, cap, offset) : 0;
}

bool Request::isMetadataComplete() const {
    const Impl& d = impl();
    return !d.line.needsInput() && d.made && d.message.isMetadataComplete();
}

bool Request::closesConnection() const {
    return impl().made && impl().message.closesConnection();
}

bool Request::isBroken() const {
    const std::string_view p = impl().protocol;
    return p.size() < kMinimumProtocolLength || p.substr(0, 5) != "HTTP/";
}

size_t Request::fieldCount(const std::string& name) const {
    return impl().made ? impl().message.fieldCount(name) : 0;
}

bool Request::hasField(const std::string& name) const {
    return impl().made && impl().message.hasField(name);
}

std::string Request::getFieldValue(const std::string& name) const {
    if (!impl().made)
        throw WebEngineException("Can't get metadata from message before it contains any content");
    return impl().message.getFieldValue(name);
}

void Request::setFieldValue(const std::string& name, const std::string& value) {
    if (!impl().made)
        throw WebEngineException("Can't set metadata from message before it contains any content");
    impl().hostKept = Impl::HostKept::kNo;
    impl().message.setFieldValue(name, value);
}

void Request::deleteField(const std::string& name) {
    if (!impl().made)
        throw WebEngineException(
            "Can't delete metadata from message before it contains any content");
    impl().hostKept = Impl::HostKept::kNo;
    impl().message.deleteField(name);
}

std::string Request::headers() const {
    return impl().made ? impl().message.headers() : std::string();
}

bool Request::hostField(std::string_view& host, std::string& spare) const {
    const Impl& d = impl();
    if (d.hostKept == Impl::HostKept::kInPlace) {
        host = d.host;
        return true;
    }
    if (d.hostKept == Impl::HostKept::kAbsent) return false;
    if (!d.made || !d.header().fieldValueView(HTTPHeader::Field::kHost, host, spare)) return false;
    // A Host on several lines names what a server reads from it, folds as spaces.
    if (host.data() == spare.data()) {
        spare = d.header().foldedFieldValue(Impl::kHost);
        host = spare;
    }
    return true;
}

std::string_view Request::getMethod() const {
    return impl().method;
}
Request::Method Request::knownMethod() const {
    return impl().known;
}
std::string_view Request::getResource() const {
    return impl().resource;
}
std::string_view Request::getProtocol() const {
    return impl().protocol;
}

bool Request::isHTTPRequest(const char* data, size_t len) {
    if (data == nullptr) return false;
    size_t start = 0;
    while (start < len && (data[start] == '\r' || data[start] == '\n')) ++start;
    size_t end = start;
    for (; end < len; ++end) {
        unsigned char c = static_cast<unsigned char>(data[end]);
        if (c == '\r' || c == '\n') break;
        if (c < 0x20 || c >= 0x7f) return false;
    }
    if (end == len) return false;
    std::string_view w[4];
    if (words(std::string_view(data + start, end - start), w, 4) != 3) return false;
    const std::string_view protocol = w[2];
    return protocol.size() >= 7 && protocol.size() <= 8 &&
           StringUtil::equalsIgnoringCase(protocol.substr(0, 7), "http/1.");
}

}  // namespace QOV
