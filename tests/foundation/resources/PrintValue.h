// Lets GoogleTest show a Value in its readable form in failure messages.
#pragma once

#include <ostream>

#include "foundation/core/Value.h"

namespace foundation {
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << v.description();
}
}  // namespace foundation
