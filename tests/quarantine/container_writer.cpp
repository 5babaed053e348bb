// Writes one container with the store's writer, for the independent decoder:
//   quarantine_container_writer <bin-dir/> <key-hex> <compression> <encryption> <source>
// prints the container's name on success.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "quarantine/SafeCopy.h"

int main(int argc, char** argv) {
    // The program's name and five arguments.
    if (argc != 6) {
        fprintf(stderr, "usage: %s <bin-dir/> <key-hex> <compression> <encryption> <source>\n",
                argv[0]);
        return 2;
    }
    std::string hex = argv[2];
    std::vector<U8> key;
    // Takes two digits at a time, so "0aff" becomes the bytes 0x0a and 0xff. The bound i + 1 keeps
    // the pair inside the text; an unpaired last digit is left out.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key.push_back(static_cast<U8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    CISafeCopy* w = new_CISafeCopy();
    if (!w) return 1;
    // Every step runs only after the one before succeeded, so r keeps the first error and nothing
    // is copied with a half-configured writer.
    KLRESULT r = SetRecycleBinLoc(w, argv[1]);
    if (r == KL_OK) r = SetEncrKey(w, key.data(), static_cast<U32>(key.size()));
    if (r == KL_OK) r = SetCmprType(w, static_cast<U32>(strtoul(argv[3], nullptr, 10)));
    if (r == KL_OK) r = SetEncrType(w, static_cast<U32>(strtoul(argv[4], nullptr, 10)));
    char name[CISAFECOPY_NAME_SIZE] = {};
    U8 sha[CISAFECOPY_SHA_SIZE];
    if (r == KL_OK) {
        foundation::UniqueFd source(open(argv[5], O_RDONLY | O_CLOEXEC));
        r = SafeCopyFile(w, source.get(), name, sha, nullptr);
    }
    // Runs on success and on failure, before either result is reported.
    delete_CISafeCopy(w);
    if (r != KL_OK) {
        // Errors go to stderr, so stdout carries the container name or nothing.
        fprintf(stderr, "writer failed: %08X\n", r);
        return 1;
    }
    printf("%s\n", name);
    return 0;
}
