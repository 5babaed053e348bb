// The system's fixed locations, in one table. Every location lies under a root
// prefix taken from the environment variable ZELMOR_ROOT (empty in production), so
// that tests run the whole system inside a temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace foundation::paths {

enum class Location {
    Config,         // /etc/zelmor: configuration and secrets, owned by root
    State,          // /var/lib/zelmor: persistent state
    Cache,          // /var/cache/zelmor
    Run,            // /run: pid files, sockets, locks
    Program,        // /opt/zelmor: installed programs
    Libraries,      // /opt/zelmor/lib: loadable libraries and plug-ins
    Resources,      // /opt/zelmor/share: block-page texts, rules, localisations
    Log,            // /var/log/zelmor
    VirusData,      // /var/lib/zelmor/VDL: scanning-engine data
    WebdPidFile,    // /run/com.zelmor.jeb.webd.pid
    EngineIde,      // /var/lib/zelmor/IDE: the scanning engine's IDE files
    Temp,           // /tmp: the scanning engine's temporary files
    KavrinSocket,   // /run/com.zelmor.kor.kv.ipc: the on-access scanner's control socket
    EngineLibrary,  // /opt/zelmor/lib/libtesk.so: the scanning engine the scanner loads
    Spool,          // /var/spool: the quarantine store's default bin lies under it
};

inline constexpr const char* kRootVariable = "ZELMOR_ROOT";

// The path of `loc` without the root prefix.
std::string_view fixed(Location loc);

// The root prefix: the value of ZELMOR_ROOT without trailing slashes, or "".
std::string root();

// The path of `loc` under the root prefix.
std::string get(Location loc);

// `name` inside the directory `loc`; `name` must be a plain relative name chosen by
// the program, never outside input.
std::string under(Location loc, std::string_view name);

}  // namespace foundation::paths
