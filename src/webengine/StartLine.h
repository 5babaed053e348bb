// The first line of a request or a response as it arrives: its bytes are relayed
// as they come and its text is kept for parsing, within kMaxStartLineLength.
#pragma once

#include <cstddef>
#include <string>

#include "webengine/FlowStore.h"
#include "webengine/ObjectPool.h"

namespace QOV {

struct StartLine {
    FlowStore flow;  // the line's bytes, relayed unchanged; ended with the line
    // The line's text, kept apart from flow: its bytes may be handed out before
    // the line is complete.
    PoolString text;
    bool started = false;  // a byte other than the leading ones has arrived

    // Takes the bytes of data up to and including the line's LF. Bytes for which
    // leading() holds before any other byte are relayed with the line but do not
    // end it. Returns the count taken; the line is complete once flow needs no
    // more input. Throws a connection-ending WebEngineException with tooLong once
    // the line passes its bound.
    size_t input(const char* data, size_t len, bool (*leading)(char), const char* tooLong);
};

}  // namespace QOV
