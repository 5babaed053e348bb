// Naming connection endpoints and deciding whether an address or URL falls under an
// approved-site entry. Entries are a host name (a.b.c), a base domain (b.c), or an IPv4
// address or range in prefix notation (10.1.2.3, 10.0.0.0/8). Addresses checked are URLs
// or dotted IPv4 texts. Free of shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace webd {

// The text of a socket address as the kernel gives it (AF_INET or AF_INET6); nothing
// for null data, a record too short for its family or another family.
std::optional<std::string> addressStringForConnectionAddressData(const void* data, size_t length);

// Splits "address[/prefix]". The address parses as inet_aton does (its short, octal and
// hex forms included); the prefix is one or two decimal digits, 0 to 32, and a missing
// or empty prefix means 32. The address comes out in network byte order.
bool componentsForIPv4Range(const std::string& text, uint32_t* address, uint32_t* prefix);

// The entry equals the URL's host, without regard to case. Text that is not a URL with
// a host never matches.
bool isEqualToHostName(const std::string& entry, const std::string& url);

// Every label of the entry equals the URL host's label in the same place counted from
// the end, case included: b.c is a base domain of b.c and a.b.c, not of xb.c, and
// B.C is a base domain of neither.
bool isBaseDomainForHost(const std::string& entry, const std::string& url);

// The dotted IPv4 `address` lies in the range text.
bool isInSubnetRange(const std::string& address, const std::string& range);

// The approved-site entry covers the address (a URL or an IPv4 text): by host name, by
// base domain or by range, tried in that order.
bool isNetworkEquivalentTo(const std::string& entry, const std::string& address);

// Inside 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; false for any text
// that is not an IPv4 address.
bool isPrivateIPv4Address(const std::string& text);

// 1 when the leading `prefix` bits of the two addresses (network byte order) agree; a
// prefix of 0 matches everything; 0 for a prefix above 32.
int QOVIPv4SubnetRangeMatch(uint32_t address, uint32_t network, uint32_t prefix);

}  // namespace webd
