// The framing fields of a message read the way a server reads them. Anything a
// server could read differently from us (a transfer coding other than exactly
// "chunked", a repeated Transfer-Encoding, a Content-Length with a sign, garbage or
// conflicting values) ends the connection: otherwise a request could reach the
// server hidden inside what we took for another one's body.
#pragma once

#include <memory>

#include "webengine/Flow.h"

namespace QOV {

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
