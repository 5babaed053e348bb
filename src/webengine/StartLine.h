// The first line of a request or a response as it arrives: its bytes are kept
// once, within kMaxStartLineLength, both to be relayed unchanged and to be read.
// Bytes may be handed out before the line is complete; they stay in the text, so
// the words of a complete line can be views into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webengine/ObjectPool.h"

namespace QOV {

struct StartLine {
    PoolString text;         // every byte taken, in order; not changed once complete
    uint32_t handedOut = 0;  // bytes of text output has handed out
    bool open = true;        // the line's LF has not arrived, nor the end of stream
    bool started = false;    // a byte other than the leading ones has arrived

    // Takes the bytes of data up to and including the line's LF. Bytes for which
    // leading() holds before any other byte are kept with the line but do not end
    // it. Returns the count taken; the line is complete once it needs no more
    // input. Throws a connection-ending WebEngineException with tooLong once the
    // line passes its bound.
    size_t input(const char* data, size_t len, bool (*leading)(char), const char* tooLong);

    bool needsInput() const { return open; }
    void eos() { open = false; }
    bool hasOutput() const { return handedOut != text.size(); }
    size_t bytesAvailable() const { return text.size() - handedOut; }
    size_t output(char* buf, size_t cap);
    std::string_view view() const { return text; }
};

}  // namespace QOV
