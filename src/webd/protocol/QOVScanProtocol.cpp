/*
 * Describes the scan server's four calls by argument and result types, in a table shared by all
 * callers.
 */
#include "webd/protocol/QOVScanProtocol.h"

using foundation::dobj::Protocol;
using foundation::dobj::Type;

const Protocol& qovScanProtocol() {
    static const Protocol p(kQOVScanProtocol,
                            {
                                {kScanSelector, {{Type::Dictionary, true}}, Type::Void},
                                {kUpdateData, {}, Type::Bool},
                                {kSetGlobalOptions, {{Type::Object}, {Type::String}}, Type::Bool},
                                {kGetScanResultsForId, {{Type::String}}, Type::Dictionary},
                            });
    // Declared after the table it takes, so at exit it is destroyed first.
    static const Protocol::Registration registration(p);
    return p;
}
