// Fuzz inputs make the code under test log on nearly every run; at libFuzzer's pace
// that would flood the journal and standard error. Nothing is sent anywhere after
// this, unless a capture file is named (ZELMOR_LOG_CAPTURE).
#pragma once

#include <syslog.h>

#include "services/log/LogSink.h"

namespace fuzz {

inline void quietLog() {
    static const bool done = [] {
        services::log::setThreshold(LOG_EMERG);
        return true;
    }();
    (void)done;
}

}  // namespace fuzz
