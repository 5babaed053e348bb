#include "webengine/StartLine.h"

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
    size_t lf = len;
    if (started) {
        const void* p = std::memchr(data + from, '\n', len - from);
        if (p != nullptr) lf = static_cast<size_t>(static_cast<const char*>(p) - data);
    }
    size_t n = lf == len ? len : lf + 1;
    if (text.size() + n > kMaxStartLineLength) throw WebEngineException(tooLong, true);
    flow.input(data, n);
    text.append(data, n);
    if (lf != len) flow.eos();
    return n;
}

}  // namespace QOV
