/*
 * Counts a body down as it arrives: input lowers the remaining count by what the store took, while
 * reads go straight to the store, or find nothing without one.
 */
#include "webengine/http/LengthEncoding.h"

namespace QOV {

LengthEncoding::LengthEncoding(std::unique_ptr<FlowStore> inner, uint64_t count)
    : m_inner(std::move(inner)), m_remaining(count) {}

LengthEncoding::LengthEncoding(uint64_t count) : m_inner(count != 0), m_remaining(count) {}

bool LengthEncoding::needsInput() const {
    return m_remaining != 0 && m_inner && m_inner->needsInput();
}

size_t LengthEncoding::input(const char* data, size_t len) {
    if (!m_inner) return 0;
    // With 10 bytes remaining and 25 offered, at most 10 are taken.
    size_t n = static_cast<size_t>(std::min<uint64_t>(m_remaining, len));
    if (n == 0) return 0;
    size_t taken = m_inner->input(data, n);
    // Only bytes the store took are counted, so a partial take leaves the rest due.
    m_remaining -= taken;
    return taken;
}

void LengthEncoding::eos() {
    if (m_inner) m_inner->eos();
    // A stream ending early also ends the body: later input takes nothing.
    m_remaining = 0;
}

bool LengthEncoding::hasOutput() const {
    return m_inner && m_inner->hasOutput();
}
size_t LengthEncoding::bytesAvailable() const {
    return m_inner ? m_inner->bytesAvailable() : 0;
}
size_t LengthEncoding::output(char* buf, size_t cap) {
    return m_inner ? m_inner->output(buf, cap) : 0;
}
size_t LengthEncoding::size() const {
    return m_inner ? m_inner->size() : 0;
}
size_t LengthEncoding::content(char* buf, size_t cap, uint64_t offset) const {
    return m_inner ? m_inner->content(buf, cap, offset) : 0;
}

void LengthEncoding::keepWhole(uint64_t maximum) {
    if (!m_inner) return;
    const uint64_t held = m_inner->size();
    // The first test keeps the subtraction from wrapping, and no sum can overflow: with maximum
    // 100 and 60 remaining, held may be up to 40.
    if (m_remaining <= maximum && held <= maximum - m_remaining)
        m_inner->reserve(static_cast<size_t>(held + m_remaining));
}

std::string_view LengthEncoding::wholeContent() const {
    return m_inner ? m_inner->wholeContent() : std::string_view{};
}

}  // namespace QOV
