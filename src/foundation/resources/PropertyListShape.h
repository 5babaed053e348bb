// Checks of a property list's shape made before the bytes reach the parser library,
// whose readers recurse once per nesting level and expand every shared reference of
// a binary list into a copy of its own: a deeply nested or a self-multiplying input
// would otherwise exhaust the stack or memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/resources/Result.h"

namespace foundation {

// Fails when <array> and <dict> elements of the XML text nest more than `maxDepth`
// deep, or when a text that opens a <plist> element does not end with its closing
// tag (the parser library would take a text cut after the root value as whole).
// Comments, CDATA sections and declarations are skipped; the check is conservative
// and leaves every other judgement of the text to the parser.
Status checkXmlPropertyListShape(std::string_view xml, size_t maxDepth);

// Checks a binary property list's trailer, offset table and container references:
// every offset and reference must lie inside the input, references must not form a
// cycle, containers must nest at most `maxDepth` deep and the tree, with shared
// references counted at each use, must hold at most `maxNodes` values. Linear in the
// size of the input.
Status checkBinaryPropertyListShape(std::string_view bytes, size_t maxDepth, size_t maxNodes);

}  // namespace foundation
