// The stored-credential codec: user names and passwords reach the update daemon
// from the settings server as base64 text of
//
//     u16 n (big-endian)   the number of UTF-16 code units of the text
//     8 * ceil(2n / 8)     the units, big-endian, zero-padded to whole 8-byte
//                          blocks, each block encrypted on its own with qzv
//                          under the credential key (UpdateKeys.h)
//
// Decoding never fails loudly: whatever does not decode is an empty text. Every
// buffer that held clear text or key material is wiped before it is given back;
// callers must never log a decoded text or put it into a status record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "autoupdate/settings/UpdateKeys.h"
#include "foundation/core/Utf8.h"

namespace autoupdate {

// The encoded text is taken only when it fits this buffer with its terminator.
inline constexpr size_t kCredentialTextBytes = 1024;
// Decoded bytes and the padded length of the units stay below these.
inline constexpr size_t kCredentialDecodeBytes = 2048;
inline constexpr size_t kCredentialMaxPadded = 1024;

// The UTF-16 units of an encoded credential, or an empty text.
std::u16string decodeCredential(std::string_view encoded, const Key8& key);

// The same as UTF-8 (an unpaired surrogate becomes U+FFFD), with the process's key.
std::string CreateDecryptedString(std::string_view encoded);

// The inverse, for the tools that write credentials. A text of more than 380 units
// is still encoded (tests need the oversized form) though the decoder refuses it;
// empty only when it does not fit kCredentialDecodeBytes.
std::string encodeCredential(std::u16string_view text, const Key8& key);

// UTF-16 to UTF-8 and back; an unpaired surrogate or an invalid byte becomes U+FFFD.
using foundation::utf16ToUtf8;
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace autoupdate
