/*
 * Builds the selector table once, on the first call, and hands every caller a reference to that
 * same object; a lookup by name therefore depends on an earlier call here.
 */
#include "installer/QOVInstallationStatusProtocol.h"

using foundation::dobj::Protocol;
using foundation::dobj::Type;

const Protocol& qovInstallationStatusProtocol() {
    static const Protocol protocol(kQOVInstallationStatusProtocol,
                                   {
                                       {qov_status::kGetCurrentState, {}, Type::Integer, false},
                                       {qov_status::kGetProgress, {}, Type::Integer, false},
                                       {qov_status::kCancelInstallation, {}, Type::Void, true},
                                       {qov_status::kShutdownService, {}, Type::Void, true},
                                   });
    // Static like the table, so registration happens once and after the table exists.
    static const Protocol::Registration registration(protocol);
    return protocol;
}
