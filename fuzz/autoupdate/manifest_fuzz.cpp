// The signed-manifest parser on arbitrary bytes: whatever it accepts must have the
// shape the signature check relies on, and every file line it takes must hold
// only the characters a published path and a lower-case digest may have.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "autoupdate/verify/VerificationTool.h"
#include "autoupdate/verify/VerifyExceptions.h"

namespace {

bool startsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

void checkFiles(std::string_view body) {
    std::vector<VerificationTool::file_info> files;
    if (!VerificationTool::parse_file_lines(body, files)) return;
    for (const auto& f : files) {
        for (char c : f.path)
            if (c < 32 || c > 126 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
                c == '?' || c == '|')
                abort();
        for (char c : f.sha1)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkFiles(bytes);
    VerificationTool::digest_file_buffer parts;
    try {
        if (!VerificationTool::parse_manifest(bytes, parts)) return 0;
    } catch (const verify_exceptions::ve_base&) {
        return 0;
    }
    if (parts.body.empty() || parts.body.back() != '\n' || parts.signature.empty() ||
        parts.signature.back() != '\n' ||
        !startsWith(parts.signer, "-----BEGIN CERTIFICATE-----\n"))
        abort();
    for (const auto& c : parts.chain)
        if (!startsWith(c, "-----BEGIN CERTIFICATE-----\n")) abort();
    checkFiles(parts.body);
    return 0;
}
