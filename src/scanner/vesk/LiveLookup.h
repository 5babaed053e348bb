// Live reputation lookups: the DNS servers and settings the engine needs.
#pragma once

#include <string>

#include "scanner/VeskInfo.h"

namespace scanner {

struct DnsServers {
    std::string at[3];
};
// Where the machine's resolver settings come from; tests put their own in.
using ResolverSource = int (*)(DnsServers& servers);
void setResolverSource(ResolverSource source);  // null: the system resolver
int getLocalDNSsettings(DnsServers& servers);
// The "/etc/resolv.conf" reader, on any file.
int readResolvConf(const char* path, DnsServers& servers);
int configureLYR(VeskInfo* ctx, int requested);

}  // namespace scanner
