// Input: one byte choosing the content coding, two bytes (little-endian) giving the
// length of the rule text, the rule text, then the body to type.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "webengine/content/FileTypeImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* const codings[] = {nullptr, "gzip", "deflate", "x-gzip"};
    const char* coding = codings[data[0] % 4];
    size_t rulesLength = data[1] | (size_t{data[2]} << 8);
    data += 3;
    size -= 3;
    if (rulesLength > size) rulesLength = size;

    std::istringstream rules(std::string(reinterpret_cast<const char*>(data), rulesLength));
    QOV::FileTypeImpl fileType(rules);
    std::string body(reinterpret_cast<const char*>(data + rulesLength), size - rulesLength);
    // An exact copy, so that any read past the body's end is seen by the sanitizer.
    std::string type = fileType.guessContentType(coding, body.data(), body.size());
    return type.size() > 1000 ? 1 : 0;
}
