// Old-style .strings tables: the localised texts of the system, one table per file,
// in entries of the form
//
//     /* comment */  // comment to the end of the line
//     "key" = "value";
//     key = value;        (unquoted: letters, digits and _ $ + / : . -)
//     "key";              (the value is the key itself)
//
// Quoted strings take the escapes \" \\ \' \n \t \r \a \b \f \v and \Uhhhh or \uhhhh
// (one to four hex digits, a UTF-16 unit; a surrogate pair given as two escapes
// makes one character, an unpaired surrogate becomes U+FFFD); any other escaped
// character stands for itself. A file is UTF-8 (a byte-order mark is skipped) or
// UTF-16 with a byte-order mark in either byte order. A key given twice keeps its
// last value.
//
// The parser reads only the bytes it is given and its table never holds more than
// a small multiple of them; a file is refused above kMaxStringsFileBytes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/resources/Result.h"

namespace foundation {

using StringTable = std::map<std::string, std::string, std::less<>>;

inline constexpr size_t kMaxStringsFileBytes = 4u * 1024 * 1024;

// Parses a table from the bytes of a .strings file. Errors name the line.
Result<StringTable> parseStrings(std::string_view bytes);

// Reads and parses the .strings file at `path`; errors start with the path.
Result<StringTable> readStringsFile(const std::string& path);

}  // namespace foundation
