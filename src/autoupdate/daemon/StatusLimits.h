// What clients of the update daemon's status sockets can make it hold, and how often a
// local user can make it start an update.
//
// Any local user can connect to the world socket. Each connection is counted against
// its peer's uid, as the kernel reports it, before a byte of it is read: root (the
// only user the owner-only socket admits, and the one whose updates these are) has
// shares of its own that no other user can take; every other uid has a small share,
// and all of them together a bounded one. Once that bounded share is full, a uid holding
// fewer connections (or table entries) than another takes the place of that other's
// oldest: every uid keeps a share of its own, however many others crowd in. The unit's
// LimitNOFILE is sized from the connection counts here.
#pragma once

#include <chrono>
#include <cstddef>

namespace autoupdate {

struct StatusLimits {
    // Open connections of root, on either socket: room for its full tables and more.
    size_t rootConnections = 96;
    // Open connections of one uid other than root. Below the tables' sizes, so that
    // one user never fills a table others share.
    size_t userConnections = 16;
    // Open connections of all uids other than root together.
    size_t othersConnections = 128;
    // Waiting status requests, and subscribers: each a table for root and one for
    // everyone else, of this size each.
    size_t waitingClients = 32;
    size_t subscribers = 32;
    // A request must arrive whole within this after its connection was accepted (or,
    // on a watching connection, after its first byte).
    std::chrono::milliseconds requestLimit{std::chrono::seconds(5)};
    // Update-now on the world socket starts at most one update per uid in this time,
    // and at most worldStarts updates of all uids other than root together; within it
    // the user's request is refused.
    std::chrono::milliseconds worldStartInterval{std::chrono::minutes(1)};
    size_t worldStarts = 4;
    // Connections taken from one socket per turn of the main loop, so that a flood on
    // one socket never holds up the other.
    size_t acceptBatch = 64;
};

}  // namespace autoupdate
