// Any bytes: parsing answers a table or an error, never a crash, and a table never
// holds more text than a small multiple of its input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/resources/StringsTable.h"

using namespace foundation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Result<StringTable> t =
        parseStrings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!t) return 0;
    size_t total = 0;
    for (const auto& [key, value] : t.value()) total += key.size() + value.size();
    // Every byte yields at most one key and one value byte, or, for a UTF-16 unit
    // or an escape, at most three UTF-8 bytes each.
    if (total > 3 * size) std::abort();
    return 0;
}
