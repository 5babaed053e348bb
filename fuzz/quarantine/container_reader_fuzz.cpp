// The container reader on arbitrary container bytes (header and payload). The
// expected digest is taken from the input's own header so that the payload path
// is reached; a refused container must never leave a target behind.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "foundation/core/UniqueFd.h"
#include "quarantine/SafeCopy.h"

namespace {

// Seeds in the corpus were written with this key.
const U8 kKey[] = "fuzz corpus key";

struct Setup {
    std::string dir;
    CISafeCopy* writer = nullptr;

    Setup() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/container-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern + "/";
        writer = new_CISafeCopy();
        if (!writer || SetRecycleBinLoc(writer, dir.c_str()) != KL_OK ||
            SetEncrKey(writer, kKey, sizeof kKey - 1) != KL_OK)
            abort();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    const std::string container = s.dir + "input.dat";
    const std::string target = s.dir + "restored";
    {
        foundation::UniqueFd fd(
            open(container.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd || (size && write(fd.get(), data, size) != static_cast<ssize_t>(size))) abort();
    }
    U8 expected[CISAFECOPY_SHA_SIZE] = {};
    if (size >= 56) memcpy(expected, data + 24, sizeof expected);
    KLRESULT r = SafeRestoreFile(s.writer, "input.dat", target.c_str(), expected);
    bool left = access(target.c_str(), F_OK) == 0;
    if (r != KL_OK && left) abort();
    if (r == KL_OK && !left) abort();
    unlink(target.c_str());
    unlink(container.c_str());
    return 0;
}
