// Message helpers of the scanner program: formatting into a string, one line in
// plain or record form, quoted record fields, small text files.
#pragma once

#include <cstdio>
#include <string>

#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

namespace scanner {

std::string fmt(const char* format, ...) ZELMOR_PRINTF_FORMAT(1, 2);
// The plain text, or the information record `id` with `record` when the
// machine-readable log is on. Both texts are printed as they are.
void say(const VeskOptions& options, int important, FILE* stream, RecordId id,
         const std::string& record, const std::string& plain);
// A record whose text is a kind and a message, each in double quotes.
std::string kindRecord(const char* kind, const std::string& message);
// The name as it goes into a quoted record.
std::string q(const std::string& name);
// Reads a small text file: -1 when it cannot be opened, else the bytes stored.
int readFromTextFile(const char* path, char* buffer, int size, int dropWhiteSpace);

}  // namespace scanner
