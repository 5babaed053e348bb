/*
 * Turns the text of a rule file into magic records. readMagicRules cuts the stream into lines and
 * hands each to parseMagicLine, which moves one pointer from left to right through level, offset,
 * type, mask, relation, value and description. With the type and description known,
 * prepareDescription settles whether the description can serve as a printf format. Only an unknown
 * type costs a line its rule; other faults draw a warning and keep what was read.
 */
#include "webengine/content/MagicReader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/core/HexDigit.h"

namespace QOV {

namespace {

void warn(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

// The cast is needed because std::isspace is undefined for negative values, which bytes above 0x7F
// are where char is signed.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

struct Keyword {
    const char* name;
    MagicType type;
};
// Matched as prefixes, first hit wins. No name is a prefix of another, so the order does not
// affect the result.
constexpr Keyword kKeywords[] = {
    {"byte", MagicType::Byte},     {"short", MagicType::Short},   {"long", MagicType::Long},
    {"string", MagicType::String}, {"date", MagicType::Date},     {"beshort", MagicType::BeShort},
    {"belong", MagicType::BeLong}, {"bedate", MagicType::BeDate}, {"leshort", MagicType::LeShort},
    {"lelong", MagicType::LeLong}, {"ledate", MagicType::LeDate},
};

// A string value up to white space, with C escapes. p is left behind the value.
void readString(const char*& p, magic& m) {
    const char* start = p;
    size_t n = 0;
    bool tooLong = false;
    while (*p && !isSpace(*p)) {
        // n counts decoded bytes, so \x41 takes one of the 63 places, not four.
        if (n >= kMagicMaxString) {
            if (!tooLong) warn(std::string("string too long: ") + start);
            tooLong = true;
            ++p;  // skip the rest of the value so that it is not read as description
            continue;
        }
        char c = *p++;
        if (c != '\\') {
            m.value.string[n++] = static_cast<unsigned char>(c);
            continue;
        }
        c = *p;
        // A backslash that ends the line is dropped, and p stays on the NUL so that the caller
        // does not run past it.
        if (c == '\0') break;
        ++p;
        int v;
        switch (c) {
            case 'n':
                v = '\n';
                break;
            case 'r':
                v = '\r';
                break;
            case 't':
                v = '\t';
                break;
            case 'v':
                v = '\v';
                break;
            case 'b':
                v = '\b';
                break;
            case 'f':
                v = '\f';
                break;
            // Takes one to three hex digits; without any, the x stands for itself.
            case 'x': {
                int h = foundation::hexDigitValue(*p);
                if (h < 0) {
                    v = 'x';
                    break;
                }
                v = h;
                ++p;
                for (int i = 0; i < 2 && (h = foundation::hexDigitValue(*p)) >= 0; ++i, ++p)
                    v = (v << 4) | h;
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    v = c - '0';
                    for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; ++i, ++p)
                        v = (v << 3) | (*p - '0');
                } else {
                    v = static_cast<unsigned char>(c);
                }
        }
        // Only the low byte is kept: \777 is 511 and is stored as 255.
        m.value.string[n++] = static_cast<unsigned char>(v);
    }
    m.valueLength = static_cast<uint8_t>(n);
}

}  // namespace

bool parseMagicLine(const char* line, int lineNumber, magic& m) {
    if (line[0] == '\0' || line[0] == ' ' || line[0] == '#') return false;
    m = magic{};
    m.lineNumber = lineNumber;
    const char* p = line;

    while (*p == '>') {
        ++p;
        ++m.level;
    }
    // At level 0 the '(' is left standing, so the line draws the offset warning and then fails as
    // an unknown type.
    if (m.level > 0 && *p == '(') {
        ++p;
        m.indirect = true;
    }

    char* end = nullptr;
    // Base 0 reads 0x10 as 16 and 010 as 8. Without digits the result is 0, and the rule goes on
    // with that offset.
    long long off = std::strtoll(p, &end, 0);
    if (end == p) warn(std::string("offset ") + p + " invalid");
    // Offsets are 32-bit; one that does not fit can never lie inside the data.
    m.offset = off > INT32_MAX   ? INT32_MAX
               : off < INT32_MIN ? INT32_MIN
                                 : static_cast<int32_t>(off);
    p = end;

    // For ">(4.l+12)" the offset is 4, the pointer type 'l' and the addend 12. Without a type
    // letter the default 'l' stays.
    if (m.indirect) {
        if (*p == '.') {
            ++p;
            if (*p == 'b' || *p == 's' || *p == 'l')
                m.indirectType = *p;
            else
                warn(std::string("indirect offset type ") + *p + " invalid");
            // A wrong letter is stepped over too, but the terminating NUL must not be.
            if (*p) ++p;
        }
        if ((*p == '+' || *p == '-') && isDigit(p[1])) {
            bool negative = *p == '-';
            long long a = std::strtoll(p + 1, &end, 0);
            m.indirectAddend = negative ? -a : a;
            p = end;
        } else if (isDigit(*p)) {
            m.indirectAddend = std::strtoll(p, &end, 0);
            p = end;
        }
        if (*p == ')')
            ++p;
        else
            warn("missing ')' in indirect offset");
    }

    while (isDigit(*p)) ++p;
    while (isSpace(*p)) ++p;
    // "ubyte" is byte with this flag set. Type and flag must both be known before the mask and
    // value are read, because signExtend depends on them.
    if (*p == 'u') {
        ++p;
        m.unsignedValue = true;
    }

    bool known = false;
    for (const auto& k : kKeywords) {
        size_t len = std::strlen(k.name);
        if (std::strncmp(p, k.name, len) == 0) {
            m.type = k.type;
            p += len;
            known = true;
            break;
        }
    }
    if (!known) {
        warn(std::string("type ") + p + " invalid");
        return false;
    }

    // The mask is widened like the value: for belong, 0xffff0000 becomes 0xffffffffffff0000.
    if (*p == '&') {
        ++p;
        m.mask = static_cast<uint64_t>(signExtend(m, std::strtoull(p, &end, 0)));
        p = end;
    }

    while (isSpace(*p)) ++p;
    bool isString = m.type == MagicType::String;
    switch (*p) {
        case '=':
        case '<':
        case '>':
        case '&':
        case '^':
            m.relation = *p++;
            break;
        case '!':
            // For strings '!' is no relation but the first character of the text to compare.
            if (!isString) {
                m.relation = *p++;
                break;
            }
            m.relation = '=';
            break;
        case 'x':
            // 'x' is a relation only with white space behind it; otherwise a string value such as
            // "xyz" would lose its first letter.
            if (isSpace(p[1])) {
                m.relation = 'x';
                ++p;
                break;
            }
            m.relation = '=';
            break;
        default:
            m.relation = '=';
    }

    if (m.relation != 'x') {
        if (isString) {
            readString(p, m);
        } else {
            // strtoull accepts a minus sign and wraps: -1 becomes 2^64-1, which signExtend turns
            // into -1 for byte and 255 for ubyte.
            m.value.number = signExtend(m, std::strtoull(p, &end, 0));
            p = end;
        }
    }

    while (isSpace(*p)) ++p;
    // The mark may be the two characters \b or one real backspace byte; either is removed from the
    // description.
    if (p[0] == '\\' && p[1] == 'b') {
        p += 2;
        m.noSpace = true;
    } else if (p[0] == '\b') {
        ++p;
        m.noSpace = true;
    }
    m.description.assign(p, strnlen(p, kMagicMaxDescription));
    prepareDescription(m);
    return true;
}

std::vector<magic> readMagicRules(std::istream& in) {
    std::vector<magic> rules;
    std::string line;
    int lineNumber = 0;
    for (;;) {
        line.clear();
        bool cut = false;
        int c;
        while ((c = in.get()) != std::char_traits<char>::eof() && c != '\n') {
            // A 200th character has already been taken from the stream and is dropped. A line of
            // exactly 199 characters with its LF behind it is not cut.
            if (line.size() == kMagicMaxLine) {
                cut = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // A final LF therefore adds no empty line, while a last line without one is still parsed.
        if (c == std::char_traits<char>::eof() && line.empty()) break;
        ++lineNumber;
        magic m;
        // A line is a C text: whatever follows a NUL byte is not part of it.
        if (parseMagicLine(line.c_str(), lineNumber, m)) rules.push_back(std::move(m));
        if (cut || c == std::char_traits<char>::eof()) break;
    }
    return rules;
}

}  // namespace QOV

namespace QOV {

namespace {

// One printf conversion at d[i] (just behind the '%'): flags, a width and precision
// of at most three digits each, an optional h or l, and the conversion letter. On
// success `spec` holds the conversion without its length modifier.
bool readConversion(const std::string& d, size_t& i, std::string& spec, char& conv) {
    spec = "%";
    while (i < d.size() && std::strchr("-+ #0", d[i])) spec += d[i++];
    for (int n = 0; i < d.size() && isDigit(d[i]); ++n) {
        // A fourth digit is refused, which limits padding to 999. A '*' is not accepted either: it
        // ends up as the conversion letter and fails there.
        if (n == 3) return false;
        spec += d[i++];
    }
    if (i < d.size() && d[i] == '.') {
        spec += d[i++];
        for (int n = 0; i < d.size() && isDigit(d[i]); ++n) {
            if (n == 3) return false;
            spec += d[i++];
        }
    }
    bool modifier = false;
    // Only one modifier is taken; the second l of "%lld" lands in conv and is refused.
    if (i < d.size() && (d[i] == 'h' || d[i] == 'l')) {
        modifier = true;
        ++i;
    }
    if (i >= d.size()) return false;
    conv = d[i++];
    if (modifier && !std::strchr("diouxX", conv)) return false;
    return std::strchr("diouxXcs", conv) != nullptr;
}

}  // namespace

void prepareDescription(magic& m) {
    // Set first, so that each early return below leaves a literal description.
    m.print = MagicPrint::Literal;
    m.format.clear();
    const std::string& d = m.description;
    if (d.find('%') == std::string::npos) return;

    bool textValue = m.type == MagicType::String || isDateType(m.type);
    std::string format;
    int conversions = 0;
    char conv = 0;
    for (size_t i = 0; i < d.size();) {
        if (d[i] != '%') {
            format += d[i++];
            continue;
        }
        ++i;
        if (i < d.size() && d[i] == '%') {
            format += "%%";
            ++i;
            continue;
        }
        std::string spec;
        // readConversion has to run first, since it sets conv and moves i. A second conversion is
        // refused, and so is %s for a number or %d for a string or date.
        if (!readConversion(d, i, spec, conv) || ++conversions > 1 || textValue != (conv == 's')) {
            warn("line " + std::to_string(m.lineNumber) + ": description \"" + d +
                 "\" is not a format for its value; printed as it stands");
            return;
        }
        // Integers are always passed as 64-bit values.
        format += spec;
        // The modifier from the file is already gone, so "%hd" and "%ld" both become "%lld". The
        // ll length is not defined for s or c.
        if (conv != 's' && conv != 'c') format += "ll";
        format += conv;
    }
    if (conversions == 0) {
        // Only "%%" escapes: the text printf would have made of it.
        std::string plain;
        // "100%%" becomes "100%". d refers to m.description, so the new text is built apart and
        // assigned after the loop.
        for (size_t i = 0; i < d.size(); ++i) {
            plain += d[i];
            if (d[i] == '%' && i + 1 < d.size() && d[i + 1] == '%') ++i;
        }
        m.description = plain;
        return;
    }
    m.format = std::move(format);
    m.print = textValue ? MagicPrint::Text : MagicPrint::Number;
}

}  // namespace QOV
