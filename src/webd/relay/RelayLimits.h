// Sizes that govern how a relayed connection moves bytes.
#pragma once

#include <chrono>
#include <cstddef>

namespace webd {

// Largest read from a socket into the engine and largest block taken out of the engine
// for one write. A bulk transfer is bound by the relay loop's CPU, and most of it goes
// per block rather than per byte: a read, a write, two loop passes and the wake-ups of
// both peers' processes. 256 KiB blocks take about a quarter less CPU per byte than
// 64 KiB ones over loopback; the read block is one per thread and a node's output
// buffer exists only while output waits, so the size does not weigh on idle
// connections.
inline constexpr size_t kRelayBlockSize = 256 * 1024;

// Blocks a side splices toward the other, each sent on at once, before it leaves the
// loop to the relay's other connections. Most of a spliced transfer's cost in the
// process is per loop pass, and a few blocks in a row keep a connection from holding
// its loop for long.
inline constexpr unsigned kRelaySplicedBlocksPerPass = 4;

// A node stops reading from its peer while the engine holds more than this for the
// other side; reading resumes when that side drains.
inline constexpr size_t kRelayBackPressureLimit = 50000;

// Consecutive write rounds in which the engine reported bytes available yet handed out
// none, before the connection is given up as stuck.
inline constexpr unsigned kRelayMaxStalledOutputRounds = 3;

// A relay one side of which has closed (its peer ended its stream, or a socket failed)
// is closed once nothing has moved either way for this long: a server that keeps its
// end of an exchange its client left would otherwise hold two descriptors for ever.
inline constexpr std::chrono::seconds kRelayHalfOpenTimeout{120};

// A browser-side socket is closed the way HTTP servers close theirs: once nothing more
// is read from the client (a block page ended the connection, the server left), what
// the client still sends is read and dropped rather than left unread, because closing
// a socket with unread bytes resets the connection and the client loses the answer it
// has not read yet (a block page behind a long pipeline). The dropping ends at the
// client's end of stream, after this many bytes, or this long after everything owed
// went out and the socket was shut down for sending.
inline constexpr size_t kRelayLingerBytes = 1 << 20;
inline constexpr std::chrono::seconds kRelayLingerTimeout{2};

}  // namespace webd
