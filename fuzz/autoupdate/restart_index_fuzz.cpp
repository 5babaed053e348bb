// The restart index reader on arbitrary bytes: no line it takes may be longer than
// the index allows or hold a line feed.
#include <stdint.h>
#include <stdlib.h>

#include "autoupdate/catalogue/Catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    autoupdate::EntrySet entries;
    autoupdate::parseRestartIndex(std::string_view(reinterpret_cast<const char*>(data), size),
                                  entries);
    for (const auto& e : entries)
        if (e.path.size() >= autoupdate::kMaxRestartLine || e.path.find('\n') != std::string::npos)
            abort();
    return 0;
}
