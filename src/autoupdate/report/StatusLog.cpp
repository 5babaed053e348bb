/*
 * Turns the end state of an update into log texts and delivers them. lk_log_init fills g_log with
 * the tables and the system log switch and sends the header; after that lk_log_status picks
 * English keys by state and error, has compose translate them, and hands the entry to lk_log_file,
 * which packs it into one message for lk_server_sendmessage. The system log copy is composed
 * separately from the English table. g_log has no lock, so only code that stays clear of it, such
 * as lk_log_file, can run off the main thread.
 */
#include "autoupdate/report/StatusLog.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "autoupdate/base/FatalExit.h"
#include "autoupdate/base/SystemLog.h"
#include "autoupdate/report/LocalizedFormat.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/core/Utf8.h"
#include "foundation/resources/FileBytes.h"
#include "foundation/resources/Resources.h"
#include "services/log/Logger.h"

#ifndef ZELMOR_VERSION
#define ZELMOR_VERSION ""
#endif

namespace autoupdate {

namespace {

constexpr const char* kEnglish = "en";
constexpr const char* kLanguagePrefix = "LANGUAGE=";
constexpr const char* kNotice = "Updates are fetched, checked and installed automatically.";
constexpr std::chrono::milliseconds kConnectRetry{5};

struct LogState {
    bool logToSyslog = false;
    bool aslOpen = false;
    LogTable stringTable;
    LogTable englishTable;
};
LogState g_log;

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Less than a millisecond
// counts as 0, so poll then only looks and returns.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A signal restarts the wait with what is left of the deadline, not the full time. A wake-up
// without POLLOUT, for an error or hang-up alone, counts as not writable.
bool waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r > 0) return (p.revents & POLLOUT) != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}

// The string table of `language`, or null when it is missing; a table that is there
// but does not parse is reported once.
LogTable loadTable(const foundation::Resources& resources, const std::string& language) {
    // The tag becomes a folder name in the path below, so only a valid one goes on; for a refused
    // one lk_log_init falls back to the English table.
    if (!foundation::isValidLanguageTag(language)) return nullptr;
    auto table = resources.table(kLogTable, language);
    if (table) return table.value();
    struct stat st {};
    std::string file = resources.path(language + ".lproj/" + kLogTable + ".strings");
    if (::stat(file.c_str(), &st) == 0)
        logClassic(ZELMOR_LEVEL_ERR, "lk_log_init: CFGetTypeID failed");
    return nullptr;
}

// Indexed by tm_mon, 0 to 11. Each name is also the key looked up in the table, so a change here
// needs the same change there.
const char* const kMonths[12] = {"January",   "Feburary", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};

// compose passes the word primary or secondary first and the URL second; the vendor texts have at
// most a single %@, so they can show the word but no URL.
struct Headline {
    const char* http;    // kinds 0 and 3
    const char* share;   // kinds 1 and 4
    const char* vendor;  // kinds 2 and 5
};

const Headline* headlineFor(int32_t state) {
    static const Headline kChecked{"Checked %1$@ server %2$s", "Checked %1$@ file server %2$s",
                                   "Checked %@ server"};
    static const Headline kContact{"Could not contact %1$@ server %2$s",
                                   "Could not contact %1$@ file server %2$s",
                                   "Could not contact %@ server"};
    static const Headline kCheck{"Could not check %1$@ server %2$s",
                                 "Could not check %1$@ file server %2$s",
                                 "Could not check %@ server"};
    static const Headline kUpdate{"Could not update Zelmor Anti-Virus",
                                  "Could not update Zelmor Anti-Virus",
                                  "Could not update Zelmor Anti-Virus"};
    switch (state) {
        case kLKStatusUpToDate:
        case kLKStatusUpdated:
        case kLKStatusCancelled:
            return &kChecked;
        case kLKStatusDownloadError:
        case kLKStatusCopyError:
        case kLKStatusMountError:
            return &kContact;
        case kLKStatusCheckError:
            return &kCheck;
        case kLKStatusUpdateError:
            return &kUpdate;
        default:
            return nullptr;
    }
}

// The error word is an index into its state's list, so the order of the texts is tied to the error
// numbers set elsewhere: UpdateRun's refused update, UpdateError 1, reads "Verification failed". A
// number past the end gives null. The first three states ignore the error.
const char* detailFor(int32_t state, uint32_t error) {
    switch (state) {
        case kLKStatusUpToDate:
            return "Zelmor Anti-Virus is up to date";
        case kLKStatusUpdated:
            return "Zelmor Anti-Virus was updated";
        case kLKStatusCancelled:
            return "Update was cancelled";
        case kLKStatusDownloadError: {
            static const char* const kTexts[] = {
                "Access was denied",        "Proxy authenication required",
                "Connection timed out",     "Server could not be found",
                "Server was not available", "Server was not available",
                "Server error occured",     "Unexpected error occured",
                "URL is invalid",           "Proxy server was not available"};
            return error < std::size(kTexts) ? kTexts[error] : nullptr;
        }
        case kLKStatusCopyError: {
            static const char* const kTexts[] = {"Server was not available", "Server error occured",
                                                 "Server was not available",
                                                 "Unexpected error occured"};
            return error < std::size(kTexts) ? kTexts[error] : nullptr;
        }
        case kLKStatusUpdateError: {
            static const char* const kTexts[] = {"Update failed", "Verification failed",
                                                 "Unexpected error occured", "Update failed",
                                                 "Unexpected error occured"};
            return error < std::size(kTexts) ? kTexts[error] : nullptr;
        }
        case kLKStatusCheckError: {
            static const char* const kTexts[] = {"Server is invalid", "Server is invalid",
                                                 "Unexpected error occured"};
            return error < std::size(kTexts) ? kTexts[error] : nullptr;
        }
        case kLKStatusMountError:
            return error == 3 ? "URL is invalid" : "Server could not be found";
        default:
            return nullptr;
    }
}

bool isInfo(int32_t state) {
    return state == kLKStatusUpToDate || state == kLKStatusUpdated || state == kLKStatusCancelled;
}

// The record's URL up to its terminator, within its field.
std::string fieldText(const char (&field)[kLKTextBytes]) {
    return std::string(field, strnlen(field, sizeof field));
}

struct Texts {
    std::string headline;
    std::string detail;
};

// Needs a detail that is not null and a server kind in range; lk_log_status checks both first. The
// table passed in decides the language.
Texts compose(const LogTable& table, const Headline& h, const char* detail,
              const lk_status_record& record) {
    const char* format = nullptr;
    // Kinds run http, share, vendor for the primary server and again for the secondary: kind 4
    // gives 4 % 3 = 1, a file share, and is not below kLKSecondaryHttp, so it is secondary.
    bool secondary = record.server_kind >= kLKSecondaryHttp;
    switch (record.server_kind % 3) {
        case 0:
            format = h.http;
            break;
        case 1:
            format = h.share;
            break;
        default:
            format = h.vendor;
            break;
    }
    std::string word = lk_log_string(table, secondary ? "secondary" : "primary");
    return {formatLocalized(lk_log_string(table, format), {word, fieldText(record.server_url)}),
            lk_log_string(table, detail)};
}

}  // namespace

const char* productVersion() {
    return ZELMOR_VERSION;
}

std::string lk_log_string(const LogTable& table, std::string_view key) {
    if (table) {
        auto it = table->find(key);
        if (it != table->end()) return it->second;
    }
    return std::string(key);
}

// LANGUAGE= must be the very first bytes of the file, and the word ends at a blank or line break.
// "LANGUAGE=de" gives de; a blank right after the sign leaves the word empty and gives English.
std::string DUXCopySystemLoggingLanguage() {
    auto bytes = foundation::readFileBytes(
        foundation::paths::get(foundation::paths::Location::InstallerLanguageFile), 4096);
    if (!bytes) return kEnglish;
    std::string_view text = bytes.value();
    std::string_view prefix = kLanguagePrefix;
    if (text.substr(0, prefix.size()) != prefix) return kEnglish;
    std::string word;
    for (size_t i = prefix.size(); i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        // Exactly 32 characters pass; a 33rd gives English rather than a shortened word, which
        // might name another language.
        if (static_cast<unsigned char>(c) >= 0x80 || word.size() == kLogLanguageMax)
            return kEnglish;
        word += c;
    }
    return word.empty() ? kEnglish : word;
}

// Best effort: when a step fails the message is dropped and the caller is not told. One deadline
// covers both the connect retries and the waits for room to send, which is why the socket is
// non-blocking.
void lk_server_sendmessage(const server_log_message& message) {
    auto deadline = Clock::now() + kLogSendLimit;
    foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = foundation::paths::get(foundation::paths::Location::AvLogSocket);
    if (path.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        if (errno == EINTR) continue;
        // A full backlog answers EAGAIN; the listener may make room within the limit.
        if (errno != EAGAIN || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(kConnectRetry);
    }
    // The struct goes out as it lies in memory, so its layout is the protocol. A stream socket may
    // take it in pieces, hence the running offset.
    const auto* bytes = reinterpret_cast<const char*>(&message);
    size_t sent = 0;
    while (sent < sizeof message) {
        // MSG_NOSIGNAL turns a listener that has closed into an EPIPE error; otherwise SIGPIPE
        // would by default end the daemon.
        ssize_t n = ::send(fd.get(), bytes + sent, sizeof message - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && waitWritable(fd.get(), deadline)) continue;
        return;
    }
    ::shutdown(fd.get(), SHUT_RDWR);
}

void lk_log_file(std::string_view text) {
    server_log_message message{};
    message.word0 = 6;
    message.word1 = 5;
    message.time = static_cast<uint32_t>(::time(nullptr));
    message.sender_kind = kLogSenderKind;
    // Longer entries are cut to 2047 bytes, so the last byte of the zeroed text field remains as
    // terminator; memcpy below brings none. An empty result sends nothing.
    std::string converted = foundation::utf8Prefix(text, sizeof message.text - 1);
    if (converted.empty()) return;
    memcpy(message.text, converted.data(), converted.size());
    memcpy(message.sender_id, kLogSenderId, strlen(kLogSenderId));
    lk_server_sendmessage(message);
}

void lk_log_syslog(std::string_view text, int priority) {
    if (!g_log.aslOpen) {
        logClassic(ZELMOR_LEVEL_ERR, "lk_log_syslog: ASL connection not initialised");
        return;
    }
    asl_log_separate_lines(priority, foundation::utf8Prefix(text, text.size()));
}

void lk_log_header(const std::string& version) {
    const LogTable& loc = g_log.stringTable;
    const LogTable& en = g_log.englishTable;
    std::string localizedVersion = formatLocalized(lk_log_string(loc, "Version %@"), {version});
    std::string englishVersion = formatLocalized(lk_log_string(en, "Version %@"), {version});
    lk_log_file(formatLocalized(
        lk_log_string(loc, "%1$@\n%2$@\n%3$@\n\n"),
        {lk_log_string(loc, "Zelmor AutoUpdate"), localizedVersion, lk_log_string(loc, kNotice)}));
    if (g_log.logToSyslog)
        lk_log_syslog(formatLocalized(lk_log_string(en, "%1$@. %2$@"),
                                      {englishVersion, lk_log_string(en, kNotice)}),
                      ZELMOR_LEVEL_NOTICE);
}

std::optional<Fatal> lk_log_status(const lk_status_record& record) {
    const Headline* headline = headlineFor(record.state);
    const char* detail = detailFor(record.state, record.error);
    if (!headline || !detail || record.server_kind > kLKSecondaryVendor)
        return Fatal{kExitStatusLog, "lk_log_status switch"};
    const LogTable& loc = g_log.stringTable;
    const LogTable& en = g_log.englishTable;

    time_t when = record.timestamp;
    struct tm tm {};
    localtime_r(&when, &tm);
    // Positions let a translation put the date in its own order. tm_year counts from 1900, so 126
    // becomes 2026, as in "at 08:05 on 03 March 2026".
    std::string date =
        formatLocalized(lk_log_string(loc, "at %1$02d:%2$02d on %3$02d %4$@ %5$04d"),
                        {int64_t{tm.tm_hour}, int64_t{tm.tm_min}, int64_t{tm.tm_mday},
                         lk_log_string(loc, kMonths[tm.tm_mon]), int64_t{tm.tm_year} + 1900});

    Texts local = compose(loc, *headline, detail, record);
    std::string prefix = lk_log_string(loc, isInfo(record.state) ? "Info:" : "Error:");
    lk_log_file(formatLocalized(lk_log_string(loc, "%1$@\t%2$@ %3$@\n\t%4$@\n\n"),
                                {prefix, local.headline, date, local.detail}));
    if (g_log.logToSyslog) {
        // Composed anew from the same keys, because the localized texts cannot be turned back into
        // English. The date is left out here.
        Texts english = compose(en, *headline, detail, record);
        bool info = isInfo(record.state);
        lk_log_syslog(formatLocalized(lk_log_string(en, info ? "%1$@: %2$@" : "Error: %1$@: %2$@"),
                                      {english.headline, english.detail}),
                      info ? ZELMOR_LEVEL_NOTICE : ZELMOR_LEVEL_ERR);
    }
    return std::nullopt;
}

void lk_log_init() {
    g_log.logToSyslog = lk_prefs_get().logIntoSyslog;
    // Must be set before lk_log_header below, which may already write to the system log.
    g_log.aslOpen = true;
    foundation::Resources resources = foundation::Resources::fromEnvironment();
    std::string language = DUXCopySystemLoggingLanguage();
    g_log.englishTable = loadTable(resources, kEnglish);
    // For English stringTable is still null, as at start or after lk_log_destroy, and the next
    // line lets it share the English table; a language without a table of its own ends up there
    // too.
    if (language != kEnglish) g_log.stringTable = loadTable(resources, language);
    if (!g_log.stringTable) g_log.stringTable = g_log.englishTable;
    lk_log_header(productVersion());
}

// Takes over a changed preference only; language and tables stay as lk_log_init read them.
void lk_log_update() {
    g_log.logToSyslog = lk_prefs_get().logIntoSyslog;
}

// Drops the tables and clears both flags: entries logged later are made from the bare keys, and
// lk_log_syslog refuses until the next lk_log_init.
void lk_log_destroy() {
    g_log = LogState{};
}

}  // namespace autoupdate
