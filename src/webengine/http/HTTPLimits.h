// Bounds on what one HTTP message may make the engine keep. Input past a bound
// ends the connection in both directions: nothing passes on unchecked and memory
// does not grow with what a peer sends.
#pragma once

#include <cstddef>

namespace QOV {

constexpr size_t kMaxStartLineLength = 16384;     // request or status line
constexpr size_t kMaxHeaderLineLength = 65536;    // one header line, continuation lines apart
constexpr size_t kMaxHeaderLines = 256;           // lines of one header block
constexpr size_t kMaxHeaderBlockLength = 262144;  // a whole header block

}  // namespace QOV
