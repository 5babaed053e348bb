/*
 * Collects one line over as many input calls as it takes and hands the same bytes out behind a
 * moving offset, erasing none.
 */
#include "webengine/StartLine.h"

#include <algorithm>
#include <cstring>

#include "webengine/HTTPLimits.h"
#include "webengine/WebEngineException.h"

namespace QOV {

size_t StartLine::input(const char* data, size_t len, bool (*leading)(char), const char* tooLong) {
    size_t from = 0;
    if (!started) {
        while (from < len && leading(data[from])) ++from;
        if (from < len) started = true;
    }
    size_t n = len;
    bool complete = false;
    if (started) {
        // The search starts past the leading bytes, so "\r\nHTTP/1.1 200 OK\r\n" is taken whole,
        // 19 bytes, rather than ending at its first LF.
        const void* p = std::memchr(data + from, '\n', len - from);
        if (p != nullptr) {
            n = static_cast<size_t>(static_cast<const char*>(p) - data) + 1;
            complete = true;
        }
    }
    // Checked before the append, so text is unchanged when this throws.
    if (text.size() + n > kMaxStartLineLength) throw WebEngineException(tooLong, true);
    if (text.empty()) text.reserve(complete ? n : std::max<size_t>(n, 64));
    text.append(data, n);
    if (complete) open = false;
    return n;
}

size_t StartLine::output(char* buf, size_t cap) {
    const size_t n = std::min(cap, text.size() - handedOut);
    if (n != 0) std::memcpy(buf, text.data() + handedOut, n);
    handedOut += static_cast<uint32_t>(n);
    return n;
}

}  // namespace QOV
