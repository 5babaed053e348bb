// What the logger shows of itself to its own tests.
#pragma once

#include <cstddef>

namespace services::log::detail {

// Per-thread logger records alive in the process (opened and not yet closed or
// freed at their thread's exit).
std::size_t liveThreadRecords();

}  // namespace services::log::detail
