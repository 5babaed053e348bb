#include "webengine/http/BodyFraming.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/ChunkEncoding.h"
#include "webengine/http/HTTPHeader.h"
#include "webengine/http/LengthEncoding.h"

namespace QOV {

namespace {

// Asked of every message: made once, not for each question.
const std::string kContentLength = "Content-Length";

// Past this no body is real, and a server holding the count in a signed 64-bit
// number would read it as negative.
constexpr uint64_t kMaxContentLength = uint64_t(INT64_MAX);

// Repeated fields arrive joined by ","; repeats of one value are the same length.
// Each value is digits with blanks around them. Read in one pass: every message
// asks this, and nearly all carry one plain number.
bool readContentLength(std::string_view value, uint64_t& count) {
    const char* p = value.data();
    const char* const end = p + value.size();
    bool first = true;
    while (true) {
        while (p != end && HTTPUtil::isWhiteSpace(*p)) ++p;
        const char* const digits = p;
        uint64_t n = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (n > (UINT64_MAX - digit) / 10) return false;
            n = n * 10 + digit;
        }
        if (p == digits || n > kMaxContentLength) return false;
        while (p != end && HTTPUtil::isWhiteSpace(*p)) ++p;
        if (!first && n != count) return false;
        count = n;
        first = false;
        if (p == end) return true;
        if (*p++ != ',') return false;
    }
}

// A message with Transfer-Encoding: kept apart from the usual framing by a length,
// whose path every message takes and which need not carry this one's checks.
[[gnu::noinline]] std::unique_ptr<Flow> chunkedBody(HTTPHeader& header, BodyOf of, bool oneZero,
                                                    bool* closesConnection) {
    using Field = HTTPHeader::Field;
    if (oneZero) throw WebEngineException("Transfer-Encoding in an HTTP/1.0 message", true);
    if (!StringUtil::equalsIgnoringCase(header.getFieldValue(Field::kTransferEncoding), "chunked"))
        throw WebEngineException("Unsupported Transfer-Encoding", true);
    if (header.hasField(Field::kContentLength)) {
        if (of == BodyOf::kResponse)
            throw WebEngineException("Transfer-Encoding with Content-Length", true);
        // Passed on without the length; a header already partly handed out
        // cannot lose it, and then the connection ends here.
        try {
            header.deleteField(kContentLength);
        } catch (const WebEngineException&) {
            throw WebEngineException("Transfer-Encoding with Content-Length", true);
        }
        if (closesConnection) *closesConnection = true;
    }
    return std::make_unique<ChunkEncoding>();
}

}  // namespace

std::unique_ptr<Flow> createFramedBody(HTTPHeader& header, BodyOf of, bool oneZero,
                                       bool* closesConnection) {
    using Field = HTTPHeader::Field;
    if (header.hasField(Field::kTransferEncoding))
        return chunkedBody(header, of, oneZero, closesConnection);
    std::string_view length;
    std::string spare;
    if (header.fieldValueView(Field::kContentLength, length, spare)) {
        uint64_t count = 0;
        if (!readContentLength(length, count))
            throw WebEngineException("Invalid Content-Length", true);
        // An empty body stores nothing: no store is made for it.
        return std::make_unique<LengthEncoding>(count);
    }
    return nullptr;
}

}  // namespace QOV
