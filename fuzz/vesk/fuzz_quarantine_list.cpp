// The quarantine owner list ("uid=..,gid=..,mode=..,setid=..") on any text. A
// refused list must leave the owner as it was, and an accepted mode never
// carries more than the permission bits.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "scanner/VeskInfo.h"
#include "scanner/vesk/Actions.h"

using namespace scanner;

namespace {

VeskInfo* context() {
    static VeskInfo* ctx = [] {
        VeskInfo* c = initialiseVeskInfo();
        if (!c) abort();
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VeskInfo* ctx = context();
    // The option's value comes from argv: a C string, so it stops at the first NUL.
    const std::string list(reinterpret_cast<const char*>(data), size);
    const FileDetails before = ctx->options.quarantineOwner;
    int r = processQuarantineOption(ctx->options.quarantineOwner, list.c_str());
    const FileDetails& after = ctx->options.quarantineOwner;
    if (r == 0 && (before.uid != after.uid || before.gid != after.gid || before.mode != after.mode))
        abort();
    if (r != 0 && r != 1) abort();
    if (after.mode > 0777) abort();
    return 0;
}
