/*
 * Forwards each Flow call to one of two borrowed stores: taking bytes and ending them goes to the
 * in store, questions and reads of held bytes to the out store. Either may be null, and its half
 * of the hand then acts as closed or empty.
 */
#include "webengine/flow/StoresTwist.h"

namespace QOV {

void StoresTwist::setStores(FlowStore* inStore, FlowStore* outStore) {
    if (inStore != nullptr) m_inStore = inStore;
    if (outStore != nullptr) m_outStore = outStore;
}

bool StoresTwist::needsInput() const {
    return m_inStore != nullptr && m_inStore->needsInput();
}

size_t StoresTwist::input(const char* data, size_t len) {
    // Without an in store the whole length is reported as taken and the bytes are dropped, so a
    // caller looping until all is accepted still ends.
    return m_inStore != nullptr ? m_inStore->input(data, len) : len;
}

void StoresTwist::eos() {
    if (m_inStore != nullptr) m_inStore->eos();
}

size_t StoresTwist::bytesAvailable() const {
    return m_outStore != nullptr ? m_outStore->bytesAvailable() : 0;
}

size_t StoresTwist::output(char* buf, size_t cap) {
    return m_outStore != nullptr ? m_outStore->output(buf, cap) : 0;
}

size_t StoresTwist::size() const {
    return m_outStore != nullptr ? m_outStore->size() : 0;
}

size_t StoresTwist::content(char* buf, size_t cap, uint64_t offset) const {
    return m_outStore != nullptr ? m_outStore->content(buf, cap, offset) : 0;
}

}  // namespace QOV
