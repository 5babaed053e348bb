// The framing fields of a message read the way a server reads them. Anything a
// server could read differently from us (a transfer coding other than exactly
// "chunked", a repeated Transfer-Encoding, a Content-Length with a sign, garbage or
// conflicting values) ends the connection: otherwise a request could reach the
// server hidden inside what we took for another one's body.
#pragma once

#include <memory>

#include "webengine/base/Flow.h"
#include "webengine/base/InPlace.h"
#include "webengine/flow/FlowStore.h"

namespace QOV {

// The store a body framing passes the body's bytes to. The framings made for
// messages keep it inside themselves, so that a body is one object made and
// dropped with its exchange, and each piece reaches the store without leaving the
// framing's own memory; a caller may instead hand in a store it made. Empty for a
// body that stores nothing.
class BodyStore {
  public:
    explicit BodyStore(std::unique_ptr<FlowStore> given)
        : m_given(std::move(given)), m_store(m_given.get()) {}
    // inside: make the store here; otherwise the body stores nothing. The store
    // is default-initialised: its byte room is written before it is read, and
    // clearing it for every body would cost more than the rest of its making.
    explicit BodyStore(bool inside) {
        if (inside) {
            m_room.make<FlowStore>();
            m_store = &m_room.get<FlowStore>();
        }
    }
    ~BodyStore() {
        if (m_store != nullptr && m_store != m_given.get()) m_room.end<FlowStore>();
    }
    // m_store points into the object itself.
    BodyStore(const BodyStore&) = delete;
    BodyStore& operator=(const BodyStore&) = delete;

    explicit operator bool() const { return m_store != nullptr; }
    FlowStore* operator->() const { return m_store; }

  private:
    std::unique_ptr<FlowStore> m_given;
    FlowStore* m_store = nullptr;
    InPlace<sizeof(FlowStore), alignof(FlowStore)> m_room;
};

class HTTPHeader;

enum class BodyOf { kRequest, kResponse };

// A chunked or length-framed body over a new store, or null when the message has
// neither field. Throws a connection-ending WebEngineException on bad framing.
// A request with both chunked coding and a Content-Length loses the latter, as a
// server must read it, and *closesConnection is set: nothing may follow it on the
// connection. oneZero: an HTTP/1.0 message, which has no transfer codings.
std::unique_ptr<Flow> createFramedBody(HTTPHeader& header, BodyOf of, bool oneZero,
                                       bool* closesConnection);

}  // namespace QOV
