// The mount helper's reply on arbitrary bytes: a complete reply never holds a path
// the daemon's buffers cannot take, and it reads back the same once written again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "autoupdate/fetch/Share.h"

namespace {

std::string encode(const autoupdate::MountReply& r) {
    std::string out(reinterpret_cast<const char*>(&r.result), 4);
    out.append(reinterpret_cast<const char*>(&r.mountId), 2);
    for (const std::string* path : {&r.mountPoint, &r.shareFolder}) {
        uint32_t length = static_cast<uint32_t>(path->size());
        out.append(reinterpret_cast<const char*>(&length), 4);
        out += *path;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using autoupdate::MountReply;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MountReply reply;
    MountReply::Parse p = reply.parse(bytes);
    if (p != MountReply::Parse::Complete) return 0;
    if (reply.result > autoupdate::kMountResultLast) abort();
    if (reply.result != autoupdate::kMountResultMounted) return 0;
    for (const std::string* path : {&reply.mountPoint, &reply.shareFolder})
        if (path->size() > autoupdate::kMaxSharePath || memchr(path->data(), 0, path->size()))
            abort();
    MountReply again;
    if (again.parse(encode(reply)) != MountReply::Parse::Complete ||
        again.mountId != reply.mountId || again.mountPoint != reply.mountPoint ||
        again.shareFolder != reply.shareFolder)
        abort();
    return 0;
}
