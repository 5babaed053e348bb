// How the update daemon ends when it cannot go on: the text on standard error, in
// the form of errx ("<program>: <text>"), and the exit status.
//
// Only the daemon's own rooms (daemon/) end the process. A helper below that meets
// such a fault answers it as a Fatal, and the daemon raises it unchanged.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace autoupdate {

// The exit statuses of the faults the daemon has no better word for. Each is 22
// (EINVAL), the status it has always ended with; the names say where it comes from.
inline constexpr int kExitNetworkWatch = EINVAL;   // the network watch did not start
inline constexpr int kExitStopSignals = EINVAL;    // a stop signal's source was not made
inline constexpr int kExitStatusSocket = EINVAL;   // a status socket was not made or bound
inline constexpr int kExitConfiguration = EINVAL;  // the product's update configuration
inline constexpr int kExitStatusLog = EINVAL;      // a status the log has no text for
inline constexpr int kExitRestartIndex = EINVAL;   // a restart index line not formed

// A fault the daemon cannot go on after: what it ends with.
struct Fatal {
    int status;
    std::string text;
};

// Prints "<program>: <message>" on standard error and exits with `status`.
[[noreturn]] void log_and_exit(int status, std::string_view message);

// Ends the daemon with what `fatal` says (daemon/ only).
[[noreturn]] inline void exitWith(const Fatal& fatal) {
    log_and_exit(fatal.status, fatal.text);
}

}  // namespace autoupdate
