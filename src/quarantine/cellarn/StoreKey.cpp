/*
 * Turns a small configuration file into the key for the store, and hands part of the same file out
 * as a serial number. Both generateKey and TESKplatGetSerialNumber go through readKeySetting,
 * which vets the opened file, reads it into a stack buffer and lets parseSetting decode it.
 * Nothing is cached, so each call reads the file again and sees an edit at once. Buffers that held
 * key material are wiped as soon as they have been used, and KeySetting and StoreKey wipe
 * themselves when destroyed.
 */
#include "quarantine/cellarn/StoreKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Sha2.h"

namespace cellarn {

namespace {

constexpr const char* kSettingName = "cellarn.conf";
constexpr std::string_view kPrefixKey = "KeyPrefix";
constexpr std::string_view kSerialKey = "MachineSerial";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Lines are split at '\n' alone, so a file with CRLF endings leaves a '\r' here that would
    // otherwise count as part of the value.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHex16(std::string_view text, U8* out) {
    // The exact length is checked first because the loop indexes text without further bounds
    // checks. A bad digit later on leaves out partly written.
    if (text.size() != 2 * kKeyPartSize) return false;
    for (size_t i = 0; i < kKeyPartSize; ++i) {
        int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For the pair "3f", hi is 3 and lo is 15, which gives 3 * 16 + 15 = 63.
        out[i] = static_cast<U8>(hi << 4 | lo);
    }
    return true;
}

// "Name = value" lines; blank lines and lines starting with '#' are skipped.
bool parseSetting(std::string_view text, KeySetting& out, std::string& error) {
    bool havePrefix = false, haveSerial = false;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline gives npos: the substr above has then taken the whole
        // rest, and the empty view ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNo;
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits the line, so a further one falls into the value and fails the hex
        // check.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = "line " + std::to_string(lineNo) + " is not of the form name = value";
            return false;
        }
        std::string_view name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // Each accepted name sets target, so parseHex16 never gets a null one. A name given twice
        // is not an error: the later value overwrites the earlier. The messages name the line or
        // the setting but never quote the value, which is key material.
        U8* target = nullptr;
        if (name == kPrefixKey) {
            target = out.prefix;
            havePrefix = true;
        } else if (name == kSerialKey) {
            target = out.serial;
            haveSerial = true;
        } else {
            error = "line " + std::to_string(lineNo) + " names an unknown setting";
            return false;
        }
        if (!parseHex16(value, target)) {
            error = std::string(name) + " must be 32 hex digits";
            return false;
        }
    }
    // When both are missing, the prefix is the one reported.
    if (!havePrefix || !haveSerial) {
        error = std::string(havePrefix ? kSerialKey : kPrefixKey) + " is missing";
        return false;
    }
    return true;
}

}  // namespace

// Keeps its own copy, so the caller must still wipe its source bytes. A length of 0 allocates one
// byte, which keeps data() non-null and gives the destructor something valid to wipe.
StoreKey::StoreKey(const U8* bytes, size_t length)
    : bytes_(new U8[length ? length : 1]), length_(length) {
    if (length) memcpy(bytes_.get(), bytes, length);
}

StoreKey::~StoreKey() {
    // This runs before bytes_ frees the block. Unlike a plain memset just before a free,
    // OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(bytes_.get(), length_ ? length_ : 1);
}

KeySetting::~KeySetting() {
    OPENSSL_cleanse(prefix, sizeof prefix);
    OPENSSL_cleanse(serial, sizeof serial);
}

std::string keySettingPath() {
    return foundation::paths::under(foundation::paths::Location::Config, kSettingName);
}

bool readKeySetting(KeySetting& out, std::string& error) {
    const std::string path = keySettingPath();
    // No link is followed and a FIFO put in its place cannot block the host.
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // The checks below use fstat on the open descriptor, not the path, so they describe the very
    // file that is read even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        error = path + ": must be owned by root";
        return false;
    }
    // The file holds the store key: nobody but its owner may read it, let alone
    // change it.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        // A file with mode 0640 has the group bit 0040 set and is refused, with "0640" in the
        // message. The 07777 mask drops the file type bits, so four digits and the terminator fit.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": mode " + mode + " lets others read the store key; it must be 0600";
        return false;
    }
    if (st.st_size > static_cast<off_t>(kMaxSettingSize)) {
        error = path + ": larger than " + std::to_string(kMaxSettingSize) + " bytes";
        return false;
    }
    char text[kMaxSettingSize];
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until end of file or a full
    // buffer. An interrupted call is retried.
    while (got < sizeof text) {
        ssize_t n = ::read(fd.get(), text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + strerror(errno);
            // An earlier pass may already have stored part of the key in text. The message is
            // built first, while errno still belongs to the read.
            OPENSSL_cleanse(text, sizeof text);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    std::string reason;
    bool ok = parseSetting(std::string_view(text, got), out, reason);
    // The parser works on views into text, so the wipe has to wait until it has returned; reason
    // owns its characters and survives.
    OPENSSL_cleanse(text, sizeof text);
    if (!ok) error = path + ": " + reason;
    return ok;
}

std::unique_ptr<StoreKey> generateKey(std::string& error) {
    KeySetting setting;
    if (!readKeySetting(setting, error)) return nullptr;
    SHA2Context ctx;
    SHA2Init(&ctx, 256);
    // The order of the two updates is part of the key: swapping them would derive a different one
    // from the same file.
    SHA2Update(&ctx, setting.prefix, sizeof setting.prefix);
    SHA2Update(&ctx, setting.serial, sizeof setting.serial);
    U8 digest[kDerivedKeySize];
    SHA2Final(&ctx, digest);
    // StoreKey copies the 32 digest bytes, so the local array can be wiped straight after.
    auto key = std::make_unique<StoreKey>(digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return key;
}

}  // namespace cellarn

extern "C" HRESULT TESKplatGetSerialNumber(U8* buffer, U32 size, U32* needed) {
    if (needed) *needed = 0;
    if (!buffer || size == 0) return ZELMOR_E_INVALIDARG;
    cellarn::KeySetting setting;
    std::string error;
    if (!cellarn::readKeySetting(setting, error)) return ZELMOR_TESK_ERROR_COULD_NOT_OPEN;
    // Copies at most 16 bytes: size 10 yields 10 and size 64 yields 16. The count written goes
    // into needed, which stays 0 on each failure path.
    U32 n = size < cellarn::kKeyPartSize ? size : static_cast<U32>(cellarn::kKeyPartSize);
    memcpy(buffer, setting.serial, n);
    if (needed) *needed = n;
    return ZELMOR_S_OK;
}
