/*
 * Each message comes in through emit, which compares its level with the process-wide threshold. A
 * passing message goes to the installed test sink or, without one, to the journal with syslog as
 * the fallback, and is then echoed on standard error. The capture file is tried afterwards
 * whatever the threshold says. The threshold and the test sink are atomics shared by all threads,
 * while the capture path is read from the environment again for each message. Callers can ask
 * reachesAnySink first, which applies the same two conditions without sending anything.
 */
#include "services/log/LogSink.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "services/log/Logger.h"

namespace services::log {
namespace {

constexpr const char* kCaptureVariable = "ZELMOR_LOG_CAPTURE";

// Every level passes until the program sets a threshold.
std::atomic<int> g_threshold{LOG_DEBUG};

std::atomic<SystemLogSink> g_systemLogSink{nullptr};

// One write per line, retried on interruption and short writes, so that lines
// from several threads or processes never interleave inside a line.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A failed write drops the rest of the line without a report; stopping on zero as well
        // keeps the loop from spinning without progress.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

int syslogPriority(int level) {
    // Clamps to the eight syslog priorities, so -1 becomes 0 and 12 becomes 7. Unclamped, 12 would
    // spill into the facility bits and syslog would read it as priority 4.
    return level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : level;
}

bool sendToJournal(std::string_view identity, std::string_view facility, int level,
                   std::string_view text, std::span<const Field> extra) {
    std::vector<std::string> fields;
    fields.reserve(4 + extra.size());
    fields.push_back("MESSAGE=" + std::string(text));
    fields.push_back("PRIORITY=" + std::to_string(syslogPriority(level)));
    fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identity));
    fields.push_back("ZELMOR_FACILITY=" + std::string(facility));
    for (const Field& f : extra) fields.push_back(std::string(f.name) + "=" + std::string(f.value));
    // Built only after the last push_back, since each iovec points into a string of `fields`; both
    // vectors must stay unchanged until the send returns.
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (std::string& f : fields) iov.push_back({f.data(), f.size()});
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

// syslog keeps one identity per process; the lock keeps our identity in place
// for exactly one message and closelog drops the pointer to it afterwards.
void sendToSyslog(std::string_view identity, int level, std::string_view text) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    // openlog keeps the pointer it is given, so this terminated copy has to outlive closelog.
    std::string ident(identity);
    openlog(ident.c_str(), LOG_PID, LOG_USER);
    // The text is an argument and not the format, so a "%" in it is printed as it stands; the
    // precision is needed because a string_view need not end in a null byte.
    syslog(syslogPriority(level), "%.*s", static_cast<int>(text.size()), text.data());
    closelog();
}

void echoToStderr(std::string_view identity, int level, std::string_view text) {
    std::string line;
    line.reserve(identity.size() + text.size() + 32);
    line.append(identity).append("[").append(std::to_string(::getpid())).append("] <");
    line.append(levelName(level)).append(">: ").append(text).append("\n");
    writeAll(STDERR_FILENO, line);
}

const char* capturePath() {
    const char* path = std::getenv(kCaptureVariable);
    // A variable that is set but empty counts as unset.
    return path != nullptr && *path != '\0' ? path : nullptr;
}

void appendToCapture(std::string_view identity, std::string_view facility, int level,
                     std::string_view text) {
    const char* path = capturePath();
    if (path == nullptr) return;
    // Opened anew for each message, so a changed path or a deleted file takes effect at the next
    // one. O_APPEND puts each write at the current end even when several processes share the file,
    // and the mode matters only when the file is created.
    foundation::UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    // Identity and facility are escaped like the text, so a line has exactly three raw tabs and
    // can be split on them.
    std::string line = escapeLine(identity);
    line.append("\t").append(escapeLine(facility)).append("\t").append(levelName(level));
    line.append("\t").append(escapeLine(text)).append("\n");
    writeAll(fd.get(), line);
}

}  // namespace

std::string levelName(int level) {
    switch (level) {
        case ZELMOR_LEVEL_ERR:
            return "Error";
        case ZELMOR_LEVEL_NOTICE:
            return "Notice";
        case ZELMOR_LEVEL_INFO:
            return "Info";
        case ZELMOR_LEVEL_DEBUG:
            return "Debug";
        default:
            // The number is not clamped here: level 12 is captured as "12" while the journal gets
            // priority 7.
            return std::to_string(level);
    }
}

std::string escapeLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // Escaping the backslash itself keeps the result reversible: a backslash followed by
            // "n" in the text comes out with two backslashes, a line feed with one.
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void setThreshold(int level) {
    // Stored clamped, so setting 20 reads back as 7, and even the lowest setting, 0, still lets
    // LOG_EMERG through.
    g_threshold.store(syslogPriority(level), std::memory_order_relaxed);
}

int threshold() {
    return g_threshold.load(std::memory_order_relaxed);
}

int levelNamed(std::string_view name) {
    for (int level :
         {ZELMOR_LEVEL_ERR, ZELMOR_LEVEL_NOTICE, ZELMOR_LEVEL_INFO, ZELMOR_LEVEL_DEBUG}) {
        std::string known = levelName(level);
        // The lengths must match first, so a mere prefix such as "err" is not taken for "Error".
        // Numbers that levelName writes for other levels are not recognised: "4" gives -1.
        if (name.size() == known.size() &&
            ::strncasecmp(name.data(), known.data(), name.size()) == 0)
            return level;
    }
    return -1;
}

bool reachesAnySink(int level) {
    // A smaller number is more severe: with a threshold of 5, level 3 passes and level 6 counts
    // only if a capture file is named.
    return syslogPriority(level) <= threshold() || capturePath() != nullptr;
}

void setSystemLogSinkForTests(SystemLogSink sink) {
    g_systemLogSink.store(sink, std::memory_order_relaxed);
}

void emit(std::string_view identity, std::string_view facility, int level, std::string_view text,
          std::span<const Field> extra) {
    if (syslogPriority(level) <= threshold()) {
        // The test sink receives neither the facility nor the extra fields, and the echo below
        // still happens with it installed.
        if (SystemLogSink sink = g_systemLogSink.load(std::memory_order_relaxed))
            sink(identity, level, text);
        else if (!sendToJournal(identity, facility, level, text, extra))
            sendToSyslog(identity, level, text);
        echoToStderr(identity, level, text);
    }
    appendToCapture(identity, facility, level, text);
}

}  // namespace services::log
