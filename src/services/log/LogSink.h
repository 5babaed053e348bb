// Where every log message ends up: the journal (native protocol), or syslog when
// the journal cannot be reached; an echo on standard error; and the capture file
// that tests read (format in Logger.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace services::log {

// A journal field of our own beside the standard ones.
struct Field {
    std::string_view name;  // upper-case journal field name
    std::string_view value;
};

// The name of a level in capture and echo lines: "Error", "Notice", "Info",
// "Debug", or the decimal number of any other syslog priority.
std::string levelName(int level);

// `text` as one capture line's last column: "\\", tab and line feed escaped.
std::string escapeLine(std::string_view text);

// Sends one message. The journal gets MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
// ZELMOR_FACILITY and `extra`; syslog gets the text under the identity.
void emit(std::string_view identity, std::string_view facility, int level, std::string_view text,
          std::span<const Field> extra = {});

}  // namespace services::log
