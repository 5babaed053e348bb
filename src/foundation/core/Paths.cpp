#include "foundation/core/Paths.h"

#include <cstdlib>

namespace foundation::paths {

namespace {
struct Row {
    Location loc;
    const char* path;
};
constexpr Row kTable[] = {
    {Location::Config, "/etc/zelmor"},
    {Location::State, "/var/lib/zelmor"},
    {Location::Cache, "/var/cache/zelmor"},
    {Location::Run, "/run"},
    {Location::Program, "/opt/zelmor"},
    {Location::Libraries, "/opt/zelmor/lib"},
    {Location::Resources, "/opt/zelmor/share"},
    {Location::Log, "/var/log/zelmor"},
    {Location::VirusData, "/var/lib/zelmor/VDL"},
    {Location::WebdPidFile, "/run/com.zelmor.jeb.webd.pid"},
    {Location::EngineIde, "/var/lib/zelmor/IDE"},
    {Location::Temp, "/tmp"},
    {Location::KavrinSocket, "/run/com.zelmor.kor.kv.ipc"},
    {Location::EngineLibrary, "/opt/zelmor/lib/libtesk.so"},
    {Location::Spool, "/var/spool"},
};
}  // namespace

std::string_view fixed(Location loc) {
    for (const auto& row : kTable)
        if (row.loc == loc) return row.path;
    return {};
}

std::string root() {
    const char* r = std::getenv(kRootVariable);
    std::string s = r ? r : "";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string get(Location loc) {
    return root() + std::string(fixed(loc));
}

std::string under(Location loc, std::string_view name) {
    std::string p = get(loc);
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

}  // namespace foundation::paths
