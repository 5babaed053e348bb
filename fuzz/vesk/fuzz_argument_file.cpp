// The argument-file reader on any bytes. The first byte picks the escape mode and
// the caller's buffer size, so that the too-long path is reached on small inputs;
// the buffer is allocated at exactly that size so that a write past it is seen.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "scanner/vesk/CommandLine.h"

namespace {

struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int plain = data[0] & 1;
    // 1..128, or the program's own 1024 when the top bit is set.
    const int bufferSize = (data[0] & 0x80) ? 1024 : 1 + ((data[0] >> 1) & 0x3F) * 2;
    std::vector<char> text(data + 1, data + size);
    if (text.empty()) return 0;  // an empty memory stream cannot be opened
    std::unique_ptr<FILE, FileClose> f(fmemopen(text.data(), text.size(), "r"));
    if (!f) abort();
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    // Every call that returns an argument consumes at least one byte, so the
    // loop ends; more calls than bytes would mean the reader stopped consuming.
    for (size_t calls = 0;; ++calls) {
        if (calls > text.size()) abort();
        int r = scanner::getArgFromFile(buffer.get(), bufferSize, f.get(), plain);
        if (r == 0) break;
        if (r != 1 && r != -1) abort();
        if (strnlen(buffer.get(), bufferSize) >= static_cast<size_t>(bufferSize)) abort();
    }
    return 0;
}
