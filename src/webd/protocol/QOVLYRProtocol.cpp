/*
 * Describes the two lookup calls by argument and result types, in a table built and registered
 * once, on the first call.
 */
#include "webd/protocol/QOVLYRProtocol.h"

using foundation::dobj::Protocol;
using foundation::dobj::Type;

const Protocol& qovLYRProtocol() {
    static const Protocol p(
        kQOVLYRProtocol, {
                             {kStartLyrQueryJob, {{Type::Integer}, {Type::String}}, Type::String},
                             {kGetLyrQueryJobResults, {{Type::String}}, Type::Dictionary},
                         });
    static const Protocol::Registration registration(p);
    return p;
}
