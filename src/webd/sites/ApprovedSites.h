// Whether an address or URL falls under an approved-site entry of the web-protection
// settings. Entries are a host name (a.b.c), a base domain (b.c), or an IPv4 address or
// range in prefix notation (10.1.2.3, 10.0.0.0/8). Addresses checked are URLs or dotted
// IPv4 texts. Free of shared state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webd {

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

// Some entry of `sites` covers the address: it gets no lookup and no scan.
bool isApprovedSite(const std::vector<std::string>& sites, const std::string& address);

// 1 when the leading `prefix` bits of the two addresses (network byte order) agree; a
// prefix of 0 matches everything; 0 for a prefix above 32.
int QOVIPv4SubnetRangeMatch(uint32_t address, uint32_t network, uint32_t prefix);

}  // namespace webd
