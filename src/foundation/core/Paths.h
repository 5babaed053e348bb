// The system's fixed locations, in one table (PathTable.def, which the install rules
// read too). Every location lies under a root prefix taken from the environment
// variable ZELMOR_ROOT (empty in production), so that tests run the whole system
// inside a temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace foundation::paths {

// One enumerator per row of PathTable.def, in its order.
enum class Location {
#define ZELMOR_PATH(name, path) name,
#include "foundation/core/PathTable.def"
#undef ZELMOR_PATH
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
