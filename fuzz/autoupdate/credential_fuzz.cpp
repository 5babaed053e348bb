// The stored-credential decoder on arbitrary text. A text may claim more units than
// it carries (the rest decode from zeroed blocks), but never more than the padded
// bound allows; units that decode must come back through the encoder whenever
// their encoded form fits the decoder.
#include <stdint.h>
#include <stdlib.h>

#include "autoupdate/settings/Credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& key = autoupdate::defaultUpdateKeys().credential;
    std::u16string units = autoupdate::decodeCredential(
        std::string_view(reinterpret_cast<const char*>(data), size), key);
    if (2 * units.size() >= autoupdate::kCredentialMaxPadded) abort();
    std::string again = autoupdate::encodeCredential(units, key);
    if (!units.empty() && again.size() < autoupdate::kCredentialTextBytes &&
        autoupdate::decodeCredential(again, key) != units)
        abort();
    autoupdate::utf8ToUtf16(autoupdate::utf16ToUtf8(units));
    return 0;
}
