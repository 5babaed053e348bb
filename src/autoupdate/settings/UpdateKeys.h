// The two 8-byte keys the update daemon shares with the product's other parts: the
// key of the stored-credential codec (shared with the settings side that writes
// the credentials) and the catalogue key (shared with whoever publishes update
// catalogues).
//
// They are settings, not constants of the code: the file kUpdateKeysFile in the
// Config location (owned by root, mode 0600) holds them as 8 printable ASCII
// characters each:
//
//     # update keys
//     credential-key = QW24MKXN
//     catalogue-key = ZLC4T9QB
//
// A missing file means the built-in values (those above); an unreadable or
// malformed one, or one that sets only one key, is logged and also means the
// built-in values, so that the daemon still agrees with a default installation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace autoupdate {

inline constexpr const char* kUpdateKeysFile = "update-keys.conf";

using Key8 = std::array<uint8_t, 8>;

struct UpdateKeys {
    Key8 credential;
    Key8 catalogue;
};

// The built-in values.
const UpdateKeys& defaultUpdateKeys();

// Parses the file's text; nullopt when it is malformed.
std::optional<UpdateKeys> parseUpdateKeys(std::string_view text);

// Reads `path` (logging a malformed file), falling back to the built-in values.
UpdateKeys loadUpdateKeys(const std::string& path);

// The keys of this process: read once from the Config location.
const UpdateKeys& updateKeys();

}  // namespace autoupdate
