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

// The least severe level sent to the journal (or syslog) and echoed; less severe
// messages reach only the capture file. Process-wide, any thread.
void setThreshold(int level);
int threshold();

// Whether a message of `level` would go anywhere (callers skip formatting it if not).
bool reachesAnySink(int level);

// The level named as levelName writes it, in any case; -1 for any other text.
int levelNamed(std::string_view name);

// Takes the place of the journal and syslog, for the logger's own tests; null puts
// them back.
using SystemLogSink = void (*)(std::string_view identity, int level, std::string_view text);
void setSystemLogSinkForTests(SystemLogSink sink);

// Sends one message. The journal gets MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
// ZELMOR_FACILITY and `extra`; syslog gets the text under the identity. Below the
// threshold only the capture file gets it.
void emit(std::string_view identity, std::string_view facility, int level, std::string_view text,
          std::span<const Field> extra = {});

}  // namespace services::log
