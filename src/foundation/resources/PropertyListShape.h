// Checks of a property list's shape made before the bytes reach the parser library,
// whose readers recurse once per nesting level and expand every shared reference of
// a binary list into a copy of its own: a deeply nested or a self-multiplying input
// would otherwise exhaust the stack or memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/resources/Result.h"

namespace foundation {

// Fails when the XML text holds a NUL byte (the library aborts on one in a string),
// when <array> and <dict> elements nest more than `maxDepth` deep, or when a text that opens a
// <plist> element does not end with its closing tag (the parser library would take a text cut after
// the root value as whole). Comments, CDATA sections and declarations are skipped; the check is
// conservative and leaves every other judgement of the text to the parser.
Status checkXmlPropertyListShape(std::string_view xml, size_t maxDepth);

struct PropertyListLimits {
    size_t maxDepth;  // containers inside containers
    size_t maxNodes;  // values, counting a shared one at each use
    size_t maxBytes;  // bytes of text and data, counting a shared one at each use
};

// Checks a binary property list's trailer, offset table and the objects reachable
// from the top: every offset, reference and payload must lie inside the input, no
// string may hold a NUL character (the library aborts on one), references must not
// form a cycle, and the tree, with shared references expanded as the parser does,
// must stay within `limits`. Linear in the size of the input.
Status checkBinaryPropertyListShape(std::string_view bytes, const PropertyListLimits& limits);

}  // namespace foundation
