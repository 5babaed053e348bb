// The store key setting (cellarn.conf) on any text, read from its place under a
// private root as the store reads it.
//
// Besides "no crash": a setting that was taken comes back the same from its own
// rendering; the default key is SHA-256 of the two values as OpenSSL computes it;
// the serial number handed out is the setting's; a refusal always says why.
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/ScratchDir.h"
#include "foundation/core/Paths.h"
#include "quarantine/cellarn/StoreKey.h"

namespace {

void setUpRoot() {
    static const bool done = [] {
        std::string dir = fuzz::makeScratchDir("storekey");
        setenv(foundation::paths::kRootVariable, dir.c_str(), 1);
        std::filesystem::create_directories(
            foundation::paths::get(foundation::paths::Location::Config));
        return true;
    }();
    (void)done;
}

void writeSetting(std::string_view text) {
    std::string path = cellarn::keySettingPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    ::close(fd);
}

std::string hex(const U8* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpRoot();
    writeSetting(std::string_view(reinterpret_cast<const char*>(data), size));
    cellarn::KeySetting setting;
    std::string error;
    if (!cellarn::readKeySetting(setting, error)) {
        if (error.empty()) abort();
        std::string again;
        if (cellarn::generateKey(again) || again.empty()) abort();
        return 0;
    }
    if (size > cellarn::kMaxSettingSize) abort();

    U8 serial[cellarn::kKeyPartSize + 4];
    U32 needed = 0;
    if (TESKplatGetSerialNumber(serial, sizeof serial, &needed) != ZELMOR_S_OK ||
        needed != cellarn::kKeyPartSize || memcmp(serial, setting.serial, needed) != 0)
        abort();

    U8 both[2 * cellarn::kKeyPartSize];
    memcpy(both, setting.prefix, cellarn::kKeyPartSize);
    memcpy(both + cellarn::kKeyPartSize, setting.serial, cellarn::kKeyPartSize);
    U8 expected[SHA256_DIGEST_LENGTH];
    SHA256(both, sizeof both, expected);
    std::string why;
    auto key = cellarn::generateKey(why);
    if (!key || key->size() != cellarn::kDerivedKeySize ||
        memcmp(key->data(), expected, sizeof expected) != 0)
        abort();

    // Its own rendering, with upper-case digits and the lines the other way round.
    writeSetting("MachineSerial = " + hex(setting.serial, cellarn::kKeyPartSize) +
                 "\nKeyPrefix = " + hex(setting.prefix, cellarn::kKeyPartSize) + "\n");
    cellarn::KeySetting again;
    if (!cellarn::readKeySetting(again, why) ||
        memcmp(again.prefix, setting.prefix, sizeof again.prefix) != 0 ||
        memcmp(again.serial, setting.serial, sizeof again.serial) != 0)
        abort();
    return 0;
}
