// The store key and the setting it is derived from. The two 16-byte values that
// feed the default key (a prefix and the value that stands in for a machine serial
// number) live in a root-owned configuration file, never in the code; the key
// itself is wiped from memory when it is freed and never written to a trace.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/PlatTypes.h"

namespace cellarn {

inline constexpr size_t kKeyPartSize = 16;
inline constexpr size_t kDerivedKeySize = 32;
// A setting file larger than this is refused rather than read.
inline constexpr size_t kMaxSettingSize = 4096;

class StoreKey {
  public:
    StoreKey(const U8* bytes, size_t length);
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;
    ~StoreKey();

    const U8* data() const { return bytes_.get(); }
    U32 size() const { return static_cast<U32>(length_); }

  private:
    std::unique_ptr<U8[]> bytes_;
    size_t length_;
};

struct KeySetting {
    U8 prefix[kKeyPartSize];
    U8 serial[kKeyPartSize];
    ~KeySetting();
};

// The setting file: "cellarn.conf" in the configuration directory.
std::string keySettingPath();

// Reads the setting. The file must be a regular file owned by root (or by the
// user running the host) that neither group nor others may write; false with a
// reason in `error` otherwise.
bool readKeySetting(KeySetting& out, std::string& error);

// The default key: SHA-256 of the prefix followed by the serial value. Null with a
// reason in `error` when the setting cannot be used.
std::unique_ptr<StoreKey> generateKey(std::string& error);

}  // namespace cellarn

extern "C" {
// The value that stands in for the machine serial number: the first min(size, 16)
// bytes of the setting's serial value. ZELMOR_E_INVALIDARG for a null buffer or size
// 0, ZELMOR_TESK_ERROR_COULD_NOT_OPEN when the setting cannot be read.
HRESULT TESKplatGetSerialNumber(U8* buffer, U32 size, U32* needed);
}
