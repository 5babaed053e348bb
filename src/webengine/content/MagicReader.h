// Reading a content-type rule file. Faults in a line are reported on standard error
// and never stop the reading: a bad line is dropped or read as far as it goes.
#pragma once

#include <istream>
#include <vector>

#include "webengine/content/MagicRule.h"

namespace QOV {

// Longest line read; a longer one is cut to this, used, and ends the file.
inline constexpr size_t kMagicMaxLine = 199;

// The rules of a whole file, in file order.
std::vector<magic> readMagicRules(std::istream& in);

// One line without its line end; false when it gives no rule (comment, blank,
// unknown type).
bool parseMagicLine(const char* line, int lineNumber, magic& out);

// Checks a description against the rule's type and prepares how it is printed.
void prepareDescription(magic& m);

}  // namespace QOV
