/*
 * Turns the bytes of a socket address into numeric text, leaving out the port, and tests IPv4 text
 * against four private ranges with the subnet matcher that the approved sites use.
 */
#include "webd/relay/SocketAddressData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "webd/sites/ApprovedSites.h"

namespace webd {

std::optional<std::string> addressStringForConnectionAddressData(const void* data, size_t length) {
    if (!data || length < sizeof(sa_family_t)) return std::nullopt;
    sa_family_t family;
    // Copied out rather than cast, because the bytes need not be aligned for a sockaddr.
    std::memcpy(&family, data, sizeof family);
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in v4;
        std::memcpy(&v4, data, sizeof v4);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::string(text);
    } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6;
        std::memcpy(&v6, data, sizeof v6);
        if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::string(text);
    }
    return std::nullopt;
}

bool isPrivateIPv4Address(const std::string& text) {
    in_addr parsed{};
    if (inet_aton(text.c_str(), &parsed) == 0) return false;
    static const struct {
        uint32_t network;  // host byte order
        uint32_t prefix;
    } kPrivate[] = {{0x0A000000, 8}, {0x7F000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}};
    for (const auto& range : kPrivate)
        if (QOVIPv4SubnetRangeMatch(parsed.s_addr, htonl(range.network), range.prefix)) return true;
    return false;
}

}  // namespace webd
