// The catalogue reader and its checksum check on arbitrary bytes. The product
// identifier is the one the seeds were written for, so that the records are
// reached; whatever the input, every entry taken must be a clean relative path.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "autoupdate/catalogue/Catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> ids{"{0F3A9C2E-5B7D-4E61-9A8B-1C2D3E4F5A6B}"};
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    autoupdate::EntrySet entries;
    std::vector<std::string> folders;
    int error = -1;
    autoupdate::parseCatalogue(bytes, ids, entries, &folders, error);
    for (const auto& e : entries) {
        if (e.path.empty() || e.path.front() == '/' || e.path.back() == '/' ||
            e.path.find("..") != std::string::npos || e.path.find('\\') != std::string::npos)
            abort();
        for (char c : e.path)
            if (static_cast<unsigned char>(c) < 0x20) abort();
    }
    uint32_t stored = 0;
    autoupdate::verifyCatalogueBytes(bytes, autoupdate::defaultUpdateKeys().catalogue, stored);
    return 0;
}
