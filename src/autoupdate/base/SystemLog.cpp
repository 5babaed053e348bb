/*
 * Forwards text to the services logger under one of two identities, split into lines for the
 * daemon's client and whole for the classic one.
 */
#include "autoupdate/base/SystemLog.h"

#include "services/log/LogSink.h"

namespace autoupdate {

void asl_log_separate_lines(int level, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Two newlines in a row give end == pos, so "a\n\nb" becomes two messages.
        if (end > pos)
            services::log::emit(kAutoUpdateIdentity, kAutoUpdateIdentity, level,
                                text.substr(pos, end - pos));
        pos = end + 1;
    }
}

void logClassic(int level, std::string_view text) {
    services::log::emit(kClassicIdentity, kClassicFacility, level, text);
}

}  // namespace autoupdate
