// The system log, as every program of the system uses it.
//
// Each thread that logs owns one reference-counted client, opened with an identity
// and a facility (zelmorlogger_open/close nest; the first opener on a thread fixes
// its identity). Messages go to the journal over its native protocol, with the
// identity and the facility as fields, fall back to syslog when the journal cannot
// be reached, and are echoed to standard error.
//
// Journal fields: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the identity) and
// ZELMOR_FACILITY (the facility text); a secure message adds ZELMOR_SENDER_UID,
// ZELMOR_SENDER_GID and ZELMOR_LEVEL, its sender fields under names of our own.
// A thread that ends with its logger still open has it freed at its exit.
//
// Tests read exact log lines from a capture file: when the environment variable
// ZELMOR_LOG_CAPTURE names a file, every message (client, secure and process
// messages alike) is appended to it as one line
//
//     <identity>\t<facility>\t<level>\t<text>\n
//
// where <level> is one of "Error", "Notice", "Info", "Debug" (or the number of a
// syslog priority that has no name here) and <text> has "\\", tab and line feed
// written as "\\\\", "\\t" and "\\n", so that one message is always one line.
//
// A process may set a threshold: messages less severe than it (a larger level) are
// neither sent to the journal (or syslog) nor echoed, since each costs a write that a
// busy daemon cannot afford per connection. The capture file still gets every message.
// Until a threshold is set, every message goes out.
#pragma once

#include <cstdarg>

extern "C" {

// Levels are syslog priorities.
enum {
    ZELMOR_LEVEL_ERR = 3,
    ZELMOR_LEVEL_NOTICE = 5,
    ZELMOR_LEVEL_INFO = 6,
    ZELMOR_LEVEL_DEBUG = 7,
};

struct zelmor_log_client;  // opaque: belongs to the thread that opened it
typedef struct zelmor_log_client* zelmor_log_client_t;

void zelmorlogger_open(const char* identity, const char* facility);
zelmor_log_client_t zelmorlogger_getclient(void);
void zelmorlogger_close(void);

// The process-wide threshold: the least severe level that still reaches the journal.
// Any thread may set it; it holds for every client of the process.
void zelmorlogger_set_threshold(int level);
int zelmorlogger_threshold(void);
// The level of a name as capture lines write it ("error", "notice", "info", "debug",
// in any case); -1 for any other text.
int zelmorlogger_level_named(const char* name);

// Logs one message on a client; `format` is a printf format. A NULL client logs on
// the calling thread's client (as zelmorlogger_getclient would give).
void zelmor_log(zelmor_log_client_t client, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void zelmor_vlog(zelmor_log_client_t client, int level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// One message with fixed sender fields through a short-lived client of its own;
// does not touch the calling thread's client. A NULL format sends nothing; the text
// is cut to 8191 characters.
void zelmor_secure_log(const char* identity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The plain process log call, for the few places that log without a per-thread
// client; identity is the program's name, facility "com.zelmor.process".
void zelmor_process_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // extern "C"
