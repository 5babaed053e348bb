#include "webengine/content/MagicRule.h"

namespace QOV {

size_t magicWidth(const magic& m) {
    switch (m.type) {
        case MagicType::Byte:
            return 1;
        case MagicType::Short:
        case MagicType::BeShort:
        case MagicType::LeShort:
            return 2;
        case MagicType::String:
            return m.valueLength;
        default:
            return 4;
    }
}

bool isDateType(MagicType t) {
    return t == MagicType::Date || t == MagicType::BeDate || t == MagicType::LeDate;
}

int64_t signExtend(const magic& m, uint64_t v) {
    switch (m.type) {
        case MagicType::Byte:
            return m.unsignedValue ? static_cast<int64_t>(v & 0xFF) : static_cast<int8_t>(v);
        case MagicType::Short:
        case MagicType::BeShort:
        case MagicType::LeShort:
            return m.unsignedValue ? static_cast<int64_t>(v & 0xFFFF) : static_cast<int16_t>(v);
        case MagicType::String:
            return static_cast<int64_t>(v);
        default:
            // 32-bit values are always widened with their sign, for value and data
            // alike, so that comparisons stay consistent in both signednesses.
            return static_cast<int32_t>(v);
    }
}

}  // namespace QOV
