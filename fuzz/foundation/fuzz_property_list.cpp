// Any bytes: reading answers a value or an error, never a crash; and whatever was
// read and can be written is read back from its own rendering in both forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/resources/PropertyList.h"

using namespace foundation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Result<Value> v = readPropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        Result<std::string> bytes = writePropertyList(v.value(), format);
        if (!bytes) continue;  // e.g. text that is not UTF-8
        Result<Value> back = readPropertyList(bytes.value());
        if (!back) {
            std::fprintf(stderr, "own rendering refused: %s\n", back.error().c_str());
            std::abort();
        }
    }
    return 0;
}
