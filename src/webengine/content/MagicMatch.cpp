/*
 * Applies a single rule to a block of bytes. mget reads the value the rule points at, following an
 * indirect offset if there is one, mcheck compares it with the rule's value, and mprint makes the
 * result text. The value read must come from a successful mget for the same rule, since all three
 * interpret it by the rule's type.
 */
#include "webengine/content/MagicMatch.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace QOV {

namespace {

// Puts the most significant byte first: bytes 01 02 give 0x0102 in big-endian order and 0x0201 in
// little-endian order.
uint64_t readBytes(const unsigned char* p, size_t width, bool bigEndian) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        size_t k = bigEndian ? i : width - 1 - i;
        v = (v << 8) | p[k];
    }
    return v;
}

// Reads and converts the value at p; the caller has checked that the value's width
// fits and passes the bytes there are from p on (a string reads up to 63 of them,
// for printing what was found).
void convert(MagicValue& out, const unsigned char* p, size_t available, const magic& m) {
    // Clears what an earlier rule or the pointer read left behind, so string bytes past the end of
    // the data compare as zero.
    out = MagicValue{};
    constexpr bool hostBig = std::endian::native == std::endian::big;
    switch (m.type) {
        case MagicType::Byte:
            out.number = p[0];
            break;
        case MagicType::Short:
            out.number = readBytes(p, 2, hostBig);
            break;
        case MagicType::Long:
        case MagicType::Date:
            out.number = readBytes(p, 4, hostBig);
            break;
        case MagicType::BeShort:
            out.number = readBytes(p, 2, true);
            break;
        case MagicType::BeLong:
        case MagicType::BeDate:
            out.number = readBytes(p, 4, true);
            break;
        case MagicType::LeShort:
            out.number = readBytes(p, 2, false);
            break;
        case MagicType::LeLong:
        case MagicType::LeDate:
            out.number = readBytes(p, 4, false);
            break;
        case MagicType::String: {
            // More than the rule's value length is copied, because mprint may show the text found;
            // mcheck looks at the first valueLength bytes only.
            size_t n = available < kMagicMaxString ? available : kMagicMaxString;
            std::memcpy(out.string, p, n);
            // Cuts the text at the first line feed. mcheck sees this cut copy too, so everything
            // from the line feed on compares as zero.
            if (void* lf = std::memchr(out.string, '\n', n))
                std::memset(lf, 0,
                            kMagicValueSize - (static_cast<unsigned char*>(lf) - out.string));
            // As a pointer for an indirect offset, a string's first bytes count
            // in host order.
            out.number = readBytes(p, m.valueLength < 4 ? m.valueLength : 4, hostBig);
            break;
        }
    }
}

// The order of the tests matters: the cast needs an offset that is not negative, and the
// subtraction cannot wrap once the offset is within length. With length 10 and offset 8, a width
// of 4 fails because only 2 bytes remain.
bool fits(int64_t offset, size_t width, size_t length) {
    return offset >= 0 && static_cast<uint64_t>(offset) <= length &&
           width <= length - static_cast<uint64_t>(offset);
}

// Uses the local time zone of the process, so the same bytes can print differently on two hosts.
std::string dateText(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) == 0)
        return "*invalid date*";
    return buf;
}

std::string cText(const unsigned char* s, size_t max) {
    const char* c = reinterpret_cast<const char*>(s);
    return std::string(c, strnlen(c, max));
}

}  // namespace

bool mget(MagicValue& out, const unsigned char* data, size_t length, const magic& m) {
    size_t width = magicWidth(m);
    // A rule that points past the end of a short body simply does not match.
    if (!fits(m.offset, width, length)) return false;
    convert(out, data + m.offset, length - static_cast<size_t>(m.offset), m);
    if (!m.indirect) return true;

    int64_t pointer;
    // The first read used the rule's own type, and the pointer is taken from its low bits. A
    // BeLong of 00 00 01 20 gives 0x20 for 'b' and 0x120 for 's'.
    switch (m.indirectType) {
        case 'b':
            pointer = static_cast<int64_t>(out.number & 0xFF);
            break;
        case 's':
            pointer = static_cast<int64_t>(out.number & 0xFFFF);
            break;
        default:
            pointer = signExtend(m, out.number);
            break;
    }
    int64_t offset;
    // The addend can make the sum negative or overflow; the sum is therefore checked again before
    // the second read, which replaces the pointer in out.
    if (__builtin_add_overflow(pointer, m.indirectAddend, &offset)) return false;
    if (!fits(offset, width, length)) return false;
    convert(out, data + offset, length - static_cast<size_t>(offset), m);
    return true;
}

bool mcheck(const MagicValue& read, const magic& m) {
    bool isString = m.type == MagicType::String;
    // A string rule whose value is the lone "x" is a catch-all. Only for strings: a
    // numeric rule whose value happens to be 120 compares like any other.
    if (isString && m.value.string[0] == 'x' && m.value.string[1] == '\0') {
        // Returns before the relation is looked at, so the match holds whatever the relation is.
        std::fputs("BOINK", stderr);
        return true;
    }

    uint64_t v;
    uint64_t l;
    if (isString) {
        // A string comparison is turned into a number to be tested against 0: the difference at
        // the first unequal byte, or 0 when all are equal. "GIG" against "GIF" gives 1.
        int diff = 0;
        for (size_t i = 0; i < m.valueLength; ++i) {
            diff = static_cast<int>(read.string[i]) - static_cast<int>(m.value.string[i]);
            if (diff != 0) break;
        }
        v = static_cast<uint64_t>(static_cast<int64_t>(diff));
        l = 0;
    } else {
        v = read.number;
        l = static_cast<uint64_t>(m.value.number);
    }
    // The mask applies to the value read, not to the rule's value: with mask 0xF0 a byte 0x4A
    // becomes 0x40, and '=' needs 0x40 in the rule.
    v = static_cast<uint64_t>(signExtend(m, v)) & m.mask;

    switch (m.relation) {
        case 'x':
            return true;
        case '!':
            return v != l;
        case '=':
            return v == l;
        case '>':
            return m.unsignedValue ? v > l : static_cast<int64_t>(v) > static_cast<int64_t>(l);
        case '<':
            return m.unsignedValue ? v < l : static_cast<int64_t>(v) < static_cast<int64_t>(l);
        case '&':
            // All bits of l must be set in v, while '^' wants at least one of them clear. With l =
            // 6, v = 7 passes here and v = 5 passes there.
            return (v & l) == l;
        case '^':
            return (v & l) != l;
        default:
            std::fprintf(stderr, "mcheck: can't happen: invalid relation %c\n", m.relation);
            return false;
    }
}

std::optional<std::string> mprint(const MagicValue& read, const magic& m) {
    if (m.description.empty()) return std::nullopt;
    if (m.print == MagicPrint::Literal) return m.description.substr(0, kMagicMaxResult);

    // Room for the terminator as well, so formatted text is cut at the same length as literal
    // text.
    char buf[kMagicMaxResult + 1];
    buf[0] = '\0';
    const char* fmt = m.format.c_str();
    // m.format holds one conversion, checked against the rule's type when the file
    // was read (prepareDescription), so the argument always matches it.
    if (m.print == MagicPrint::Number) {
        // The same extension and mask as in mcheck, so the number printed is the number compared.
        int64_t v =
            static_cast<int64_t>(static_cast<uint64_t>(signExtend(m, read.number)) & m.mask);
        // The format has to end in its conversion letter, which selects the argument's type; a
        // variadic call would not convert a wrong one.
        char conv = m.format.back();
        if (conv == 'd' || conv == 'i')
            std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(v));
        else if (conv == 'c')
            std::snprintf(buf, sizeof buf, fmt, static_cast<int>(static_cast<unsigned char>(v)));
        else
            std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(v));
    } else {
        // For '=' the rule's own value is shown, so "GIF8" prints as that even if the body goes on
        // with "9a"; other relations show the text found.
        std::string text;
        if (isDateType(m.type))
            text = dateText(
                static_cast<int64_t>(static_cast<uint64_t>(signExtend(m, read.number)) & m.mask));
        else if (m.relation == '=')
            text = cText(m.value.string, m.valueLength);
        else
            text = cText(read.string, kMagicMaxString);
        std::snprintf(buf, sizeof buf, fmt, text.c_str());
    }
    return std::string(buf);
}

}  // namespace QOV
