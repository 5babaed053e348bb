// The update daemon's log on a string table of any text: the table is the logging
// language's Localizable.strings (and, for English, the only one), so that every
// format the log composes an entry with comes from the input. The log's start-up
// reads the tables and sends its header; then a few finished updates, picked by the
// input's first bytes, are logged. Each entry is received on the log socket of a
// private root, where the product's anti-virus daemon would take it.
//
// Besides "no crash": every entry sent is a well-formed message whose text is
// UTF-8 of at most 2047 bytes and terminated; and every format of the table, filled with texts and
// numbers, grows by no more than its placeholders can add.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "autoupdate/report/LocalizedFormat.h"
#include "autoupdate/report/StatusLog.h"
#include "common/FuzzInput.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/core/Utf8.h"
#include "foundation/resources/Resources.h"
#include "foundation/resources/StringsTable.h"

using namespace autoupdate;
namespace paths = foundation::paths;

namespace {

constexpr const char* kLanguages[] = {"en", "de", "ja"};
// A placeholder yields at most its argument, or a number padded to the width limit.
constexpr size_t kMaxPiece = 64;

struct Finished {
    int32_t state;
    uint32_t error;
};
// Every state and error the log has words for.
constexpr Finished kFinished[] = {{0, 0}, {1, 0}, {12, 0}, {6, 0}, {6, 1},  {6, 2}, {6, 3}, {6, 4},
                                  {6, 6}, {6, 7}, {6, 8},  {6, 9}, {7, 0},  {7, 1}, {7, 3}, {8, 0},
                                  {8, 1}, {8, 2}, {9, 0},  {9, 2}, {10, 3}, {10, 0}};

std::string resourceDir() {
    return paths::get(paths::Location::Resources);
}

foundation::UniqueFd& listener() {
    static foundation::UniqueFd fd;
    return fd;
}

void setUpRoot() {
    static const bool done = [] {
        std::string dir = fuzz::makeScratchDir("log");
        setenv(paths::kRootVariable, dir.c_str(), 1);
        unsetenv(foundation::kResourcesVariable);
        for (auto loc : {paths::Location::Run, paths::Location::Log, paths::Location::Resources})
            std::filesystem::create_directories(paths::get(loc));
        for (const char* lang : kLanguages)
            std::filesystem::create_directories(resourceDir() + "/" + lang + ".lproj");
        std::string socketPath = paths::get(paths::Location::AvLogSocket);
        listener().reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (!listener() ||
            ::bind(listener().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener().get(), 64) != 0)
            abort();
        return true;
    }();
    (void)done;
}

// Takes the entry the last call sent, if it sent one.
void receiveEntries() {
    for (;;) {
        foundation::UniqueFd c(::accept4(listener().get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        server_log_message m{};
        size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&m);
        for (ssize_t n;
             got < sizeof m && (n = ::recv(c.get(), bytes + got, sizeof m - got, 0)) > 0;)
            got += static_cast<size_t>(n);
        if (got != sizeof m) abort();  // one whole message per connection
        if (m.word0 != 6 || m.word1 != 5 || m.sender_kind != kLogSenderKind ||
            strncmp(m.sender_id, kLogSenderId, sizeof m.sender_id) != 0)
            abort();
        // A table's text may hold a NUL, which ends the entry where the receiver
        // reads it, as it always has; what comes before it must still be sound.
        size_t length = strnlen(m.text, sizeof m.text);
        if (length > sizeof m.text - 1 || !foundation::isUtf8(std::string_view(m.text, length))) {
            std::fprintf(stderr, "malformed entry text (%zu bytes)\n", length);
            abort();
        }
    }
}

void checkFormats(std::string_view text) {
    auto table = foundation::parseStrings(text);
    if (!table) return;
    const std::string word = "primary", url(300, 'u');
    for (const auto& [key, format] : table.value()) {
        std::string out = formatLocalized(format, {word, url, int64_t{-2147483648LL}, int64_t{7}});
        size_t placeholders = 0;
        for (char c : format) placeholders += c == '%';
        if (out.size() > format.size() + placeholders * std::max(url.size(), kMaxPiece)) {
            std::fprintf(stderr, "format of %zu bytes grew to %zu\n", format.size(), out.size());
            abort();
        }
        if (format.find('%') == std::string::npos && out != format) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    setUpRoot();
    fuzz::FuzzInput in(data, size);
    const char* language = kLanguages[in.below(std::size(kLanguages))];
    Finished picks[2];
    for (auto& p : picks) p = kFinished[in.below(std::size(kFinished))];
    uint8_t kind = in.byte() % 6;
    std::string_view table = in.rest();

    std::ofstream(paths::get(paths::Location::InstallerLanguageFile))
        << "LANGUAGE=" << language << "\n";
    for (const char* lang : kLanguages)
        std::ofstream(resourceDir() + "/" + lang + ".lproj/" + kLogTable + ".strings",
                      std::ios::binary | std::ios::trunc)
            << table;

    checkFormats(table);
    lk_log_init();
    receiveEntries();
    for (const Finished& f : picks) {
        lk_status_record record{};
        record.state = f.state;
        record.error = f.error;
        record.server_kind = kind;
        record.timestamp = 1700000000;
        std::string url(table.substr(0, std::min<size_t>(table.size(), kLKTextBytes - 1)));
        memcpy(record.server_url, url.data(), url.size());
        // Every pick has its texts: a fault here is the log's.
        if (lk_log_status(record)) abort();
        receiveEntries();
    }
    lk_log_destroy();
    return 0;
}
