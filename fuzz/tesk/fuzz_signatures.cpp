// Signature files as they come from an update.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/Matcher.h"
#include "tesk/Signatures.h"

// Input that parses as signature text serves twice: its patterns build a matcher, which then runs
// over the same raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tesk::SignatureFile f;
    if (tesk::parseSignatureText(std::string_view(reinterpret_cast<const char*>(data), size), f) !=
        tesk::ParseResult::Ok)
        return 0;
    // These views do not own the pattern text, so f must stay alive and unchanged while they are
    // used.
    std::vector<std::string_view> patterns;
    for (const tesk::Signature& s : f.signatures) patterns.emplace_back(s.pattern);
    tesk::Matcher m;
    m.build(patterns);
    uint32_t state = 0;
    m.feed(state, data, size, 0, [](uint32_t, uint64_t) { return true; });
    return 0;
}
