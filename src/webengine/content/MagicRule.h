// One line of a content-type rule file, in the classic magic(5) layout whose
// descriptions are content types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QOV {

enum class MagicType : uint8_t {
    Byte,
    Short,
    Long,
    String,
    Date,
    BeShort,
    BeLong,
    BeDate,
    LeShort,
    LeLong,
    LeDate
};

// How a description is turned into a result text. A description is checked once,
// when the file is read: only one conversion that fits the rule's value makes it a
// format; anything else is taken literally, so a rule file can never make the
// formatter read arguments that are not there.
enum class MagicPrint : uint8_t {
    Literal,  // the description as it stands ("%%" left as written)
    Number,   // one integer conversion, rewritten to take a 64-bit value
    Text,     // one %s: the string value or a date's local-time text
};

inline constexpr size_t kMagicValueSize = 64;  // value bytes; strings use at most 63
inline constexpr size_t kMagicMaxString = kMagicValueSize - 1;
inline constexpr size_t kMagicMaxDescription = 49;

struct magic {
    int lineNumber = 0;
    bool indirect = false;
    bool unsignedValue = false;
    uint16_t level = 0;
    char indirectType = 'l';  // 'b', 's' or 'l': width of the pointer of an indirect offset
    int64_t indirectAddend = 0;
    int32_t offset = 0;
    char relation = '=';
    MagicType type = MagicType::Long;
    uint8_t valueLength = 0;
    union {
        int64_t number;
        unsigned char string[kMagicValueSize];
    } value{};
    uint64_t mask = ~uint64_t{0};
    bool noSpace = false;
    std::string description;  // at most kMagicMaxDescription characters
    MagicPrint print = MagicPrint::Literal;
    std::string format;  // the checked printf format when print is not Literal
};

// Width in bytes of the value a rule reads (valueLength for strings).
size_t magicWidth(const magic& m);
bool isDateType(MagicType t);
// Sign handling of a value read for (or written in) a rule of m's type.
int64_t signExtend(const magic& m, uint64_t v);

}  // namespace QOV
