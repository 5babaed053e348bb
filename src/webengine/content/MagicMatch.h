// Reading, comparing and printing the value of one rule against a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "webengine/content/MagicRule.h"

namespace QOV {

// A value as read from the data: numbers raw (sign handling happens in the
// comparison), strings zero-padded and cut at their first LF.
struct MagicValue {
    uint64_t number = 0;
    unsigned char string[kMagicValueSize] = {};
};

// Longest result text one rule adds.
inline constexpr size_t kMagicMaxResult = 255;

// Reads m's value at its offset (following an indirect offset); false when it does
// not lie wholly inside the data.
bool mget(MagicValue& out, const unsigned char* data, size_t length, const magic& m);
bool mcheck(const MagicValue& v, const magic& m);
// The result text of a matched rule; nothing for a rule without description.
std::optional<std::string> mprint(const MagicValue& v, const magic& m);

}  // namespace QOV
