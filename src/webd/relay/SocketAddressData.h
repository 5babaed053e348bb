// Naming a connection's endpoints: the text of a socket address as the kernel gives it,
// and whether a destination is a private IPv4 address. Free of shared state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace webd {

// The text of a socket address as the kernel gives it (AF_INET or AF_INET6); nothing
// for null data, a record too short for its family or another family.
std::optional<std::string> addressStringForConnectionAddressData(const void* data, size_t length);

// Inside 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; false for any text
// that is not an IPv4 address.
bool isPrivateIPv4Address(const std::string& text);

}  // namespace webd
