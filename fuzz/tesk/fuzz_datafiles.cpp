// The container, the manifest and record texts of a data directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/Container.h"
#include "tesk/VirusData.h"

// Gives the same bytes to the container parser and, whatever its verdict, to the manifest parser;
// a container that parses must keep its records through a rebuild and second parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tesk::Container c;
    if (tesk::parseContainer(bytes, c)) {
        for (auto& [name, text] : c.records) tesk::recordLines(text);
        std::string again = tesk::buildContainer(c);
        tesk::Container d;
        // Only the records are compared, so rebuilt bytes may differ from the input.
        if (!tesk::parseContainer(again, d) || d.records != c.records) __builtin_trap();
    }
    tesk::Manifest m;
    tesk::parseManifest(bytes, m);
    return 0;
}
