/*
 * Builds the block-event service's one-method table on the first call and registers it; later
 * calls return the same object.
 */
#include "webd/protocol/JEBEventRequestProtocol.h"

using foundation::dobj::Protocol;
using foundation::dobj::Type;

const Protocol& jebEventRequestProtocol() {
    static const Protocol p(kJEBEventRequestProtocol,
                            {
                                {kBlockEventsForTicket, {{Type::String}}, Type::Array},
                            });
    static const Protocol::Registration registration(p);
    return p;
}
