// The update daemon's log: it keeps no log file of its own. A header at start-up
// and one entry per finished update are composed in the logging language and sent,
// one message per connection, to the anti-virus daemon's log socket, which keeps
// the product's log. With "log into system log" on, an English copy goes to the
// system log as well (SystemLog.h).
//
// Texts come from the resource table "Localizable" (<lang>.lproj) whose keys are
// the English texts, so a missing table or entry is English. The logging language
// is the installer's choice, read from the installer language file.
//
// lk_log_status and lk_log_header run on the main thread; lk_log_file may be
// called from any thread: it uses its own connection and never blocks its caller
// for more than kLogSendLimit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/base/FatalExit.h"
#include "foundation/resources/StringsTable.h"

namespace autoupdate {

inline constexpr const char* kLogSenderId = "com.zelmor.autoupdate";
inline constexpr uint32_t kLogSenderKind = 2;
inline constexpr const char* kLogTable = "Localizable";
inline constexpr std::chrono::milliseconds kLogSendLimit{1000};
inline constexpr size_t kLogLanguageMax = 32;

struct server_log_message {
    uint32_t word0;  // 6
    uint32_t word1;  // 5
    char sender_id[128];
    char text[2048];
    uint8_t reserved[656];
    uint32_t time;
    uint32_t sender_kind;
};
static_assert(sizeof(server_log_message) == 2848);
static_assert(offsetof(server_log_message, sender_id) == 8);
static_assert(offsetof(server_log_message, text) == 136);
static_assert(offsetof(server_log_message, reserved) == 2184);
static_assert(offsetof(server_log_message, time) == 2840);
static_assert(offsetof(server_log_message, sender_kind) == 2844);

using LogTable = std::shared_ptr<const foundation::StringTable>;

void lk_log_init();
void lk_log_update();
void lk_log_destroy();
void lk_log_file(std::string_view text);
void lk_server_sendmessage(const server_log_message& message);
// Logs a final state. A record no text is known for (a state, error word or
// server kind out of range) is a fault of the daemon's: answered, nothing logged.
std::optional<Fatal> lk_log_status(const lk_status_record& record);
void lk_log_header(const std::string& version);
std::string lk_log_string(const LogTable& table, std::string_view key);
void lk_log_syslog(std::string_view text, int priority);
std::string DUXCopySystemLoggingLanguage();

// The product's version, as the build gives it.
const char* productVersion();

}  // namespace autoupdate
