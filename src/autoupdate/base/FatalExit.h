// How the update daemon ends when it cannot go on: the text on standard error, in
// the form of errx ("<program>: <text>"), and the exit status.
#pragma once

#include <string_view>

namespace autoupdate {

// Prints "<program>: <message>" on standard error and exits with `status`.
[[noreturn]] void log_and_exit(int status, std::string_view message);

}  // namespace autoupdate
