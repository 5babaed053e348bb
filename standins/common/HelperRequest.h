// Reading a request on standard input, for the stand-ins of helpers that serve one
// request each (the share helpers): a request cut short or out of bounds ends the
// stand-in with status 2 and a line on standard error, without an answer.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace standin {

[[noreturn]] inline void refuseRequest(const char* program, const char* why) {
    fprintf(stderr, "%s: %s\n", program, why);
    _exit(2);
}

// Reads exactly `size` bytes; false at the end of input or on an error.
inline bool readAll(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(0, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace standin
