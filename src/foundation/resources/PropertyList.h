// Property lists in XML and binary form, read into and written from foundation::Value.
//
// Reading detects the form from the bytes. A file or buffer that cannot be read or
// parsed answers a failed Result with a text naming the cause; reading never crashes
// and never trusts the input's own counts or offsets.
//
// Mapping between the two models:
//   Value           property list
//   Bool            <true/> <false/>
//   Integer         <integer> (signed 64-bit; an unsigned value above 2^63-1 in a
//                   file reads back as its two's-complement negative)
//   Real            <real>
//   String          <string> (a string that is not UTF-8 or holds a NUL byte
//                   cannot be written)
//   Data            <data>
//   Date            <date>: the binary form keeps microseconds, the XML form whole
//                   seconds (rounded down); a date must lie within 2^31 seconds
//                   of 2001-01-01 (from 1932-12-13 to 2069-01-19), or writing fails
//   Array           <array>
//   Dictionary      <dict> (keys as strings)
//   Nil             none: writing a Value that is or contains nil fails with an
//                   error naming where the nil is (e.g. "/Servers/2"); nothing is
//                   dropped silently
// A keyed-archive UID reads as the dictionary {"CF$UID" = n}, the form such files
// take in XML.
//
// Limits, so that hostile input cannot exhaust the stack or memory: at most
// kMaxPropertyListBytes of input, containers nested at most kMaxPropertyListDepth
// deep, and, once references shared inside a binary list are expanded, at most
// kMaxPropertyListNodes values and kMaxPropertyListBytes of text and data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/core/Value.h"
#include "foundation/resources/Result.h"

namespace foundation {

enum class PropertyListFormat { Xml, Binary };

inline constexpr size_t kMaxPropertyListBytes = 32u * 1024 * 1024;
inline constexpr size_t kMaxPropertyListDepth = 256;
inline constexpr size_t kMaxPropertyListNodes = 1u << 20;

// Parses an XML or binary property list held in memory.
Result<Value> readPropertyList(std::string_view bytes);

// Reads and parses the property list file at `path`; errors start with the path.
Result<Value> readPropertyListFile(const std::string& path);

// Renders `value` in `format`. The XML form is UTF-8 text with the usual header.
Result<std::string> writePropertyList(const Value& value, PropertyListFormat format);

// Renders `value` and replaces the file at `path` with it atomically (see
// writeFileAtomically): a failed write leaves the old file as it was.
Status writePropertyListFile(const std::string& path, const Value& value,
                             PropertyListFormat format);

}  // namespace foundation
