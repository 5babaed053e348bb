// The built-in tests that follow the rules: troff, Fortran, a word table, tar.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace QOV {

// Appends the result texts of the first built-in test that recognises the data and
// returns true; false when none does.
bool builtinTextTests(const unsigned char* data, size_t length, std::vector<std::string>& results);

// A 512-byte tar header whose checksum is right.
bool isTarHeader(const unsigned char* data, size_t length);

}  // namespace QOV
