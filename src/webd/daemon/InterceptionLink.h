// What the daemon needs from the component that redirects the machine's outgoing TCP
// connections to it: one operation per request, each answering whether it took.
//
// After setRedirectPort(p) with p != 0, outgoing IPv4 TCP connections, except those to
// the trusted ranges, to loopback and those of sockets carrying the daemon's mark, are
// redirected to 127.0.0.1:p; originalDestination() then names, for an accepted
// connection, where it was going. setRedirectPort(0) stops the redirection.
//
// Main run loop only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace webd {

// One trusted range: the network in network byte order, the prefix length 0 to 32.
struct NKETrustedAddress {
    uint32_t address;
    uint32_t prefix;
    bool operator==(const NKETrustedAddress&) const = default;
};

// The destination a redirected connection was opened to, with the length the kernel
// filled in; the family is whatever the record says.
struct OriginalDestination {
    sockaddr_storage address{};
    socklen_t length = 0;
};

class InterceptionLink {
  public:
    enum class Attach { Configured, ServiceMissing, OpenFailed, ConfigureFailed };

    virtual ~InterceptionLink() = default;
    // Finds the redirecting component, opens it and sets up its fixed part (no
    // redirection yet). Called again after any failure.
    virtual Attach attach() = 0;
    // Tries to make the redirecting component available; true when that reported
    // success (attach() is then tried again at once).
    virtual bool load() = 0;
    virtual bool setRedirectPort(uint16_t port) = 0;
    // Replaces the whole trusted list.
    virtual bool setTrustedAddresses(const std::vector<NKETrustedAddress>& list) = 0;
    virtual std::optional<OriginalDestination> originalDestination(int acceptedFd) = 0;
    // Removes everything the link set up; nothing is redirected afterwards.
    virtual void detach() = 0;
};

}  // namespace webd
