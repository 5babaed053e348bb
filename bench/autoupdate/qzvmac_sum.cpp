// qzvmac-sum: the keyed checksum that catalogues carry, over whole files, as
// sha1sum prints its digests: "%08x  PATH" per file. It is the benchmark's
// baseline for what the update daemon computes while it fetches.
//
//   qzvmac-sum [--keys FILE] FILE...
//
// Keys come from FILE, else from the update daemon's key file in the Config
// location (its built-in values when that is missing).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autoupdate/settings/UpdateKeys.h"
#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Qzv.h"

int main(int argc, char** argv) {
    int first = 1;
    autoupdate::UpdateKeys keys;
    if (argc > 2 && strcmp(argv[1], "--keys") == 0) {
        keys = autoupdate::loadUpdateKeys(argv[2]);
        first = 3;
    } else {
        keys = autoupdate::updateKeys();
    }
    if (first >= argc) {
        fprintf(stderr, "usage: qzvmac-sum [--keys FILE] FILE...\n");
        return 2;
    }
    std::vector<char> buffer(size_t{1} << 20);
    int status = 0;
    for (int i = first; i < argc; ++i) {
        foundation::UniqueFd fd(open(argv[i], O_RDONLY | O_CLOEXEC));
        if (!fd) {
            perror(argv[i]);
            status = 1;
            continue;
        }
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        qzvmac_context ctx;
        qzvmac_init(&ctx, keys.catalogue.data());
        ssize_t n;
        while ((n = read(fd.get(), buffer.data(), buffer.size())) > 0)
            qzvmac_buffer(&ctx, buffer.data(), static_cast<uint32_t>(n));
        if (n < 0) {
            perror(argv[i]);
            status = 1;
            continue;
        }
        printf("%08x  %s\n", qzvmac_finalise32(&ctx), argv[i]);
    }
    return status;
}
