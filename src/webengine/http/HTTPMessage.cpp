/*
 * Joins a header block and an optional body into one stream. Input goes to the header until it is
 * complete; its fields then decide, once, which body object reads the rest. Output runs in the
 * same order, header before body. Field queries and edits go to the header alone, while size and
 * content concern the body alone.
 */
#include "webengine/http/HTTPMessage.h"

#include "webengine/base/WebEngineException.h"
#include "webengine/http/BodyFraming.h"

namespace QOV {

HTTPMessage::HTTPMessage(bool oneZero) : m_oneZero(oneZero) {}
HTTPMessage::~HTTPMessage() = default;

void HTTPMessage::createBody() {
    if (m_header.needsInput())
        throw WebEngineException("Attempting to create a body before the headers are complete");
    m_body = createFramedBody(m_header, BodyOf::kRequest, m_oneZero, &m_closesConnection);
    // No body (most requests): no object stands for it, nothing will ever be stored.
    m_bodyMade = true;
}

// Returns less than len when the message ends inside the piece: of 300 bytes with a header of 120
// and a body of 50, it takes 170 and leaves 130 to the caller.
size_t HTTPMessage::input(const char* data, size_t len) {
    size_t taken = 0;
    if (m_header.needsInput()) taken = m_header.input(data, len);
    if (m_header.needsInput() || !m_hasBody) return taken;
    // Runs even when the header used up the piece, since needsInput stays true until the framing
    // is read.
    if (!m_bodyMade) createBody();
    if (taken < len && m_body && m_body->needsInput())
        taken += m_body->input(data + taken, len - taken);
    return taken;
}

void HTTPMessage::eos() {
    m_header.eos();
    if (!m_hasBody) return;
    // Throws if the header still needs input after its own end of stream.
    if (!m_bodyMade) createBody();
    if (m_body) m_body->eos();
}

bool HTTPMessage::needsInput() const {
    return m_header.needsInput() ||
           (m_hasBody && (!m_bodyMade || (m_body && m_body->needsInput())));
}

bool HTTPMessage::hasOutput() const {
    return m_header.hasOutput() || (m_body && m_body->hasOutput());
}

size_t HTTPMessage::bytesAvailable() const {
    return m_header.bytesAvailable() + (m_body ? m_body->bytesAvailable() : 0);
}

size_t HTTPMessage::output(char* buf, size_t cap) {
    size_t n = 0;
    if (m_header.bytesAvailable() != 0) n = m_header.output(buf, cap);
    // Body bytes wait until the header has none left to give, so a small buffer cannot reorder
    // them.
    if (n < cap && m_body && m_header.bytesAvailable() == 0) n += m_body->output(buf + n, cap - n);
    return n;
}

size_t HTTPMessage::size() const {
    return m_body ? m_body->size() : 0;
}

size_t HTTPMessage::content(char* buf, size_t cap, uint64_t offset) const {
    return m_body ? m_body->content(buf, cap, offset) : 0;
}

bool HTTPMessage::isMetadataComplete() const {
    return !m_header.needsInput();
}
size_t HTTPMessage::fieldCount(const std::string& name) const {
    return m_header.fieldCount(name);
}
bool HTTPMessage::hasField(const std::string& name) const {
    return m_header.hasField(name);
}
std::string HTTPMessage::getFieldValue(const std::string& name) const {
    return m_header.getFieldValue(name);
}
// Once the body is made, changing a framing field does not choose another.
void HTTPMessage::setFieldValue(const std::string& name, const std::string& value) {
    m_header.setFieldValue(name, value);
}
void HTTPMessage::deleteField(const std::string& name) {
    m_header.deleteField(name);
}
std::string HTTPMessage::headers() const {
    return m_header.headers();
}

}  // namespace QOV
