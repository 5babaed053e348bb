// Offers bytes to a flow in pieces, as a socket would hand them over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "webengine/base/Flow.h"

// Feeds bytes in pieces of at most `piece` until the flow takes less than it is
// offered; answers how many it took.
inline size_t feedInPieces(QOV::Flow& f, const std::string& bytes, size_t piece) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = std::min(piece, bytes.size() - pos);
        size_t taken = f.input(bytes.data() + pos, n);
        pos += taken;
        if (taken < n) break;
    }
    return pos;
}
