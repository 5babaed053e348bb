/*
 * Default behaviour for flows and filters, and the forwarding that interposed hands inherit.
 * FlowChain asks flow() anew on each call and keeps no target, so a subclass may switch to another
 * flow between calls.
 */
#include "webengine/base/Flow.h"

#include "webengine/base/Filter.h"

namespace QOV {

Flow::~Flow() = default;

// Reports the bytes as taken though they are dropped, so a caller does not offer them again.
size_t Flow::input(const char*, size_t len) {
    return len;
}

size_t Flow::content(char*, size_t, uint64_t) const {
    return 0;
}

void Flow::keepWhole(uint64_t) {}

std::string_view Flow::wholeContent() const {
    return {};
}

bool FlowChain::needsInput() const {
    return flow().needsInput();
}
size_t FlowChain::input(const char* data, size_t len) {
    return flow().input(data, len);
}
void FlowChain::eos() {
    flow().eos();
}
bool FlowChain::hasOutput() const {
    return flow().hasOutput();
}
size_t FlowChain::bytesAvailable() const {
    return flow().bytesAvailable();
}
size_t FlowChain::output(char* buf, size_t cap) {
    return flow().output(buf, cap);
}
size_t FlowChain::size() const {
    return flow().size();
}
size_t FlowChain::content(char* buf, size_t cap, uint64_t offset) const {
    return flow().content(buf, cap, offset);
}

Filter::~Filter() = default;
// The non-const override runs for const callers too.
const Flow& Filter::left() const {
    return const_cast<Filter*>(this)->left();
}
const Flow& Filter::right() const {
    return const_cast<Filter*>(this)->right();
}

}  // namespace QOV
