// The small matchers the scanner's files share: options and wildcard names.
#pragma once

namespace scanner {

// Case-insensitive option match; prefix mode 1 hands back the rest of the argument.
int isItThisOption(const char* argument, const char* option, int prefixMode, const char** rest);
// Case-insensitive match of a whole name against "?" and "*".
int matchWildcard(const char* name, const char* pattern);

}  // namespace scanner
