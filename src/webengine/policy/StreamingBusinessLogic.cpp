/*
 * Lets a held answer go to the client early when it looks like a live stream. The work hangs on
 * the left hand's bytesAvailable(): while the inner hand reports nothing available, a large enough
 * held body is put once to isStream(), and the result is kept in two flags. isStream() reads the
 * inner transaction's request and response and has the first body bytes typed by the scan
 * services. A later output() that moves bytes clears both flags, so the next answer is judged
 * afresh. A chain must be attached before the left hand is used, since its operations go through
 * the chain's own left hand.
 */
#include "webengine/policy/StreamingBusinessLogic.h"

#include <string>

#include "webengine/base/Message.h"
#include "webengine/base/WebEngineException.h"

namespace QOV {

namespace {

const char* const kContentDisposition = "Content-Disposition";
const char* const kUserAgent = "User-Agent";
const char* const kServer = "Server";
const char* const kContentType = "Content-Type";
const char* const kAccept = "Accept";
const char* const kIcyName = "icy-name";
const char* const kContentEncoding = "Content-Encoding";

const char* const kVideoFlv = "video/x-flv";
const char* const kApplicationFlv = "application/flv";
const char* const kAudioMpeg = "audio/mpeg";
const char* const kOctetStream = "application/octet-stream";
const char* const kRtspTunnelled = "application/x-rtsp-tunnelled";
const char* const kMmsFramed = "application/x-mms-framed";
const char* const kAsfHeader = "application/vnd.ms.wms-hdr.asfv1";

const char* const kAvtech = "AVTECH";
const char* const kNSPlayer = "NSPlayer/";
const char* const kCougar = "Cougar/";
const char* const kRex = "Rex/";

// A null message and a missing field both read as empty, so isStream() can compare values without
// checking the request for null.
std::string field(const Message* m, const char* name) {
    return m && m->hasField(name) ? m->getFieldValue(name) : std::string();
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

Transaction& StreamingBusinessLogic::Impl::inner() const {
    if (!chain) throw WebEngineException("StreamingBusinessLogic has no chain");
    return *chain;
}

Flow& StreamingBusinessLogic::Impl::innerLeft() const {
    if (!chainLeft) throw WebEngineException("StreamingBusinessLogic has no chain");
    return *chainLeft;
}

// Only the n bytes actually copied are passed on, since a body may yield fewer than the buffer
// holds.
std::string StreamingBusinessLogic::Impl::guessType(const Message& message) const {
    std::string encoding = field(&message, kContentEncoding);
    char buffer[kExamineSize];
    size_t n = message.content(buffer, sizeof buffer, 0);
    return services.guessType(encoding.c_str(), buffer, n);
}

// Out of line: its strings and its buffer would otherwise put a stack guard on
// bytesAvailable(), which every pump asks and which examines once per answer.
[[gnu::noinline]] bool StreamingBusinessLogic::Impl::isStream() const {
    const Transaction& t = inner();
    const Message* response = t.getResponse();
    const Message* request = t.getRequest();
    if (!response || response->hasField(kContentDisposition)) return false;  // a download

    std::string type = guessType(*response);
    std::string userAgent = field(request, kUserAgent);
    std::string server = field(response, kServer);
    std::string contentType = field(response, kContentType);
    std::string accept = field(request, kAccept);

    // The declared type and the type guessed from the bytes must both fit: application/flv over
    // bytes guessed as video/x-flv is a stream, while the same header over
    // application/octet-stream is not. These are whole-value comparisons, unlike the substring
    // searches further down.
    if ((contentType == kVideoFlv || contentType == kApplicationFlv) && type == kVideoFlv)
        return true;
    // The icy-name field is what separates a stream from an ordinary audio/mpeg file, which stays
    // held for its scan.
    if (contentType == kAudioMpeg && (type == kOctetStream || type == kAudioMpeg) &&
        response->hasField(kIcyName))
        return true;
    // Both ends must agree: Accept and User-Agent come from the request, Content-Type from the
    // response. Without a request the first two are empty and this form cannot match.
    if (contains(accept, kRtspTunnelled) && contains(contentType, kRtspTunnelled) &&
        contains(userAgent, kAvtech))
        return true;
    // The player and the server must both be recognised, so a matching content type alone is not
    // enough; "NSPlayer/" with a Server holding either "Cougar/" or "Rex/" passes.
    return !contentType.empty() && !userAgent.empty() && !server.empty() &&
           (contains(contentType, kMmsFramed) || contains(contentType, kAsfHeader)) &&
           contains(userAgent, kNSPlayer) && (contains(server, kCougar) || contains(server, kRex));
}

Flow& StreamingBusinessLogic::LeftHand::flow() const {
    return m_impl->innerLeft();
}
// What the policy does not change goes straight to the inner hand.
bool StreamingBusinessLogic::LeftHand::needsInput() const {
    return flow().needsInput();
}
size_t StreamingBusinessLogic::LeftHand::input(const char* data, size_t len) {
    return flow().input(data, len);
}
void StreamingBusinessLogic::LeftHand::eos() {
    flow().eos();
}
bool StreamingBusinessLogic::LeftHand::hasOutput() const {
    return flow().hasOutput();
}
size_t StreamingBusinessLogic::LeftHand::size() const {
    return flow().size();
}
size_t StreamingBusinessLogic::LeftHand::content(char* buf, size_t cap, uint64_t offset) const {
    return flow().content(buf, cap, offset);
}

// With nothing available inside, 4095 held bytes give 0 and leave the answer unexamined; at 4096
// it is examined, and a stream then reports 4096 on each call until output() moves bytes.
size_t StreamingBusinessLogic::LeftHand::bytesAvailable() const {
    size_t available = flow().bytesAvailable();
    if (available != 0) {
        m_examined = true;  // nothing is held; the response needs no help
        return available;
    }
    // The size first: it is the cheaper question, and the one that is mostly no.
    if (!m_examined && flow().size() >= kExamineSize && flow().hasOutput()) {
        // Set before the check, so a negative result, or an exception from it, does not cause the
        // same held body to be examined again on the next call.
        m_examined = true;
        if (m_impl->isStream()) m_stream = true;
    }
    return m_stream ? kExamineSize : 0;
}

size_t StreamingBusinessLogic::LeftHand::output(char* buf, size_t cap) {
    size_t n = flow().output(buf, cap);
    // An output that moved nothing keeps the verdict, otherwise a recognised stream would have to
    // be examined again.
    if (n > 0) {
        m_examined = false;
        m_stream = false;
    }
    return n;
}

StreamingBusinessLogic::StreamingBusinessLogic(ScanServices& services) : m_impl(services) {}

StreamingBusinessLogic::~StreamingBusinessLogic() = default;

void StreamingBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    Impl& impl = m_impl;
    impl.chain = std::move(inner);
    // This pointer refers into the chain, so the two are replaced together; a null chain leaves it
    // null and innerLeft() throws instead of following it.
    impl.chainLeft = impl.chain ? &impl.chain->left() : nullptr;
    keepAnswersOf(impl.chain.get());
}

// Handed out even without a chain; the exception comes only when the hand is used.
Flow& StreamingBusinessLogic::left() {
    return m_left;
}
Flow& StreamingBusinessLogic::right() {
    if (Flow* kept = wrappedRight()) return *kept;
    return m_impl.inner().right();
}

URI StreamingBusinessLogic::getUri() const {
    return m_impl.inner().getUri();
}
Message* StreamingBusinessLogic::getRequest() {
    return m_impl.inner().getRequest();
}
Message* StreamingBusinessLogic::getResponse() {
    return m_impl.inner().getResponse();
}

Transaction* StreamingBusinessLogic::wrapped() const {
    return m_impl.chain.get();
}

}  // namespace QOV
