/*
 * Finds a location's path in a table generated from PathTable.def and puts the root prefix before
 * it. The environment is read at each call, so a changed root applies from the next call on.
 */
#include "foundation/core/Paths.h"

#include <cstdlib>

namespace foundation::paths {

namespace {
struct Row {
    Location loc;
    const char* path;
};
constexpr Row kTable[] = {
#define ZELMOR_PATH(name, path) {Location::name, path},
#include "foundation/core/PathTable.def"
#undef ZELMOR_PATH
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
    // An empty path gets no slash, which would turn the relative name into an absolute one.
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

}  // namespace foundation::paths
