#include "webengine/BodyFraming.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "webengine/ChunkEncoding.h"
#include "webengine/FlowStore.h"
#include "webengine/LengthEncoding.h"
#include "webengine/StringUtil.h"
#include "webengine/WebEngineException.h"

namespace QOV {

namespace {

// Asked of every message: made once, not for each question.
const std::string kTransferEncoding = "Transfer-Encoding";
const std::string kContentLength = "Content-Length";

// Past this no body is real, and a server holding the count in a signed 64-bit
// number would read it as negative.
constexpr uint64_t kMaxContentLength = uint64_t(INT64_MAX);

bool parseCount(std::string_view text, uint64_t& count) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value > kMaxContentLength) return false;
    count = value;
    return true;
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(StringUtil::kWhiteSpaces);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(StringUtil::kWhiteSpaces) - first + 1);
}

// Repeated fields arrive joined by ","; repeats of one value are the same length.
bool readContentLength(std::string_view value, uint64_t& count) {
    bool first = true;
    size_t pos = 0;
    while (true) {
        const size_t comma = value.find(',', pos);
        uint64_t n = 0;
        if (!parseCount(
                trimmed(value.substr(
                    pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)),
                n))
            return false;
        if (!first && n != count) return false;
        count = n;
        first = false;
        if (comma == std::string_view::npos) return true;
        pos = comma + 1;
    }
}

}  // namespace

std::unique_ptr<Flow> createFramedBody(Message& header, BodyOf of, bool oneZero,
                                       bool* closesConnection) {
    if (header.hasField(kTransferEncoding)) {
        if (oneZero) throw WebEngineException("Transfer-Encoding in an HTTP/1.0 message", true);
        if (!StringUtil::equalsIgnoringCase(header.getFieldValue(kTransferEncoding), "chunked"))
            throw WebEngineException("Unsupported Transfer-Encoding", true);
        if (header.hasField(kContentLength)) {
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
        return std::make_unique<ChunkEncoding>(std::make_unique<FlowStore>());
    }
    if (header.hasField(kContentLength)) {
        uint64_t count = 0;
        if (!readContentLength(header.getFieldValue(kContentLength), count))
            throw WebEngineException("Invalid Content-Length", true);
        // An empty body stores nothing: no store is made for it.
        return std::make_unique<LengthEncoding>(
            count != 0 ? std::make_unique<FlowStore>() : nullptr, count);
    }
    return nullptr;
}

}  // namespace QOV
