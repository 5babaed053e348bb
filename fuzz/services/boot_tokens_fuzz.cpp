// The files the peer-authentication tokens come from, on any text: the tables'
// setting file (peer-tokens.conf) and the boot-time record in the run-time folder.
//
// Besides "no crash": tables that were taken come back the same from their own
// rendering, and the tokens formed from them depend on the low byte of the boot
// time and on nothing else of it. A boot-time record is believed only when it names
// this boot; otherwise the kernel's time is used and recorded, so that every reader
// of the boot agrees with the first.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/QuietLog.h"
#include "common/ScratchDir.h"
#include "services/ipc/BootTokens.h"

namespace {

constexpr const char* kBoot = "7c2f9a40-fuzz-boot";
constexpr size_t kRecordBytes = 256;  // what the reader looks at

std::string hex(const foundation::dobj::Token& t) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : t) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

void checkTables(const std::string& text) {
    auto tables = parseProfileTables(text);
    if (!tables) return;
    auto again = parseProfileTables("system-table = " + hex(tables->system) +
                                    "\nclient-table = " + hex(tables->client) + "\n");
    if (!again || again->system != tables->system || again->client != tables->client) abort();
    for (double boot : {0.0, 1700000000.0, 1700000123.0, -1.0}) {
        auto system = formSystemToken(*tables, boot), client = formClientToken(*tables, boot);
        if (formSystemToken(*tables, boot + 256) != system ||
            formClientToken(*tables, boot + 256) != client)
            abort();
        if (formSystemToken(*tables, boot + 1) == system ||
            formClientToken(*tables, boot + 1) == client)
            abort();
    }
}

const std::string& recordPath() {
    static const std::string path = [] {
        return fuzz::makeScratchDir("boot") + "/com.zelmor.boottime";
    }();
    return path;
}

// The first word of what the reader sees of the record.
std::string firstWord(std::string_view text) {
    text = text.substr(0, kRecordBytes);
    text = text.substr(0, text.find('\0'));
    size_t b = 0;
    while (b < text.size() && isspace(static_cast<unsigned char>(text[b]))) ++b;
    size_t e = b;
    while (e < text.size() && !isspace(static_cast<unsigned char>(text[e]))) ++e;
    return std::string(text.substr(b, e - b));
}

void checkRecord(std::string_view text) {
    static const double kernel = bootTimeFromRecord(recordPath() + ".none", "");
    const std::string& path = recordPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    ::close(fd);
    double first = bootTimeFromRecord(path, kBoot);
    double second = bootTimeFromRecord(path, kBoot);
    if (first != second) {
        std::fprintf(stderr, "two readers of one boot disagree: %.0f and %.0f\n", first, second);
        abort();
    }
    if (firstWord(text) != kBoot && first != kernel) {
        std::fprintf(stderr, "a record of another boot was believed: %.0f\n", first);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    std::string text(reinterpret_cast<const char*>(data), size);
    checkTables(text);
    checkRecord(text);
    return 0;
}
