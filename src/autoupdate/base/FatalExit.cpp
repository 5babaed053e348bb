/*
 * Ends the process through std::exit, so atexit handlers and static destructors run after the
 * message is flushed.
 */
#include "autoupdate/base/FatalExit.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace autoupdate {

void log_and_exit(int status, std::string_view message) {
    fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(message.size()),
            message.data());
    fflush(stderr);
    std::exit(status);
}

}  // namespace autoupdate
