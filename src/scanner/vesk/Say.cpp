/*
 * Builds message text as strings and prints each message in one of two forms, the plain text or
 * the log record, as the options ask; a separate reader loads small text files into a caller's
 * buffer.
 */
#include "scanner/vesk/Say.h"

#include <cstdarg>
#include <cstdio>

#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

namespace scanner {

std::string fmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    // The first pass only measures, and uses up the copy, since a va_list cannot be walked twice.
    // A zero or negative length leaves the string empty.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), format, ap);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return s;
}

void say(const VeskOptions& options, int important, FILE* stream, RecordId id,
         const std::string& record, const std::string& plain) {
    if (options.machineReadableLog)
        PRINTF_MRLOG_INFO(options, important, id, stream, "%s", record.c_str());
    else
        PRINTF(options, important, stream, "%s", plain.c_str());
}

std::string kindRecord(const char* kind, const std::string& message) {
    return "\"" + std::string(kind) + "\",\"" + message + "\"";
}

std::string q(const std::string& name) {
    return zelmorEscapeName(name);
}

int readFromTextFile(const char* path, char* buffer, int size, int dropWhiteSpace) {
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f) return -1;
    int stored = 0;
    // One byte is kept back for the terminator, so size 8 stores at most 7 bytes. Dropped white
    // space takes no room.
    while (stored < size - 1) {
        int c = fgetc(f);
        if (c == EOF) break;
        if (dropWhiteSpace &&
            (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'))
            continue;
        buffer[stored++] = static_cast<char>(c);
    }
    if (size > 0) buffer[stored] = '\0';
    fclose(f);
    return stored;
}

}  // namespace scanner
