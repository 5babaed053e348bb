// The resolver settings reader on any file contents. It opens a path, so the
// bytes go to an anonymous memory file reached through /proc/self/fd.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "foundation/core/UniqueFd.h"
#include "scanner/vesk/LiveLookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    foundation::UniqueFd fd(memfd_create("resolv.conf", MFD_CLOEXEC));
    if (!fd) abort();
    if (size && write(fd.get(), data, size) != static_cast<ssize_t>(size)) abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    scanner::DnsServers servers;
    int r = scanner::readResolvConf(path.c_str(), servers);
    // Found servers fill the slots in order, each a dotted quad of at most 15 characters.
    bool gap = false;
    for (const std::string& s : servers.at) {
        if (s.empty()) {
            gap = true;
            continue;
        }
        if (gap || s.size() < 7 || s.size() > 15 ||
            s.find_first_not_of("0123456789.") != std::string::npos)
            abort();
    }
    if (r != (servers.at[0].empty() ? 0 : 1)) abort();
    return 0;
}
