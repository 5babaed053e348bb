/*
 * Expands a format in one pass from left to right, appending plain characters and filled
 * placeholders to one string. Inserted text is not scanned again, so a percent sign inside a URL
 * argument stays as it is. Reading a position or width stops soon after it passes 64, so a long
 * run of digits in a table cannot overflow the number or ask for huge padding.
 */
#include "autoupdate/report/LocalizedFormat.h"

#include <vector>

namespace autoupdate {

namespace {
constexpr size_t kMaxWidth = 64;
constexpr int64_t kMaxPosition = 64;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
}  // namespace

std::string formatLocalized(std::string_view format, std::initializer_list<FormatArg> list) {
    std::vector<const FormatArg*> args;
    for (const auto& a : list) args.push_back(&a);
    std::string out;
    size_t next = 0;  // the argument a placeholder without position takes
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        size_t start = i++;
        // Optional position "N$".
        size_t j = i;
        int64_t position = 0;
        while (j < format.size() && isDigit(format[j]) && position <= kMaxPosition)
            position = position * 10 + (format[j++] - '0');
        // Without a '$' the digits are given back: `i` has not moved, so the 02 of %02d is read
        // again below as flag and width.
        bool positional = j > i && j < format.size() && format[j] == '$' && position > 0;
        if (positional)
            i = j + 1;
        else
            position = 0;
        bool zeroPad = false;
        while (i < format.size() && format[i] == '0') zeroPad = true, ++i;
        size_t width = 0;
        while (i < format.size() && isDigit(format[i]) && width <= kMaxWidth)
            width = width * 10 + static_cast<size_t>(format[i++] - '0');
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        char conv = format[i++];
        // A placeholder without position uses up its argument even when it cannot be filled, so
        // the ones after it keep theirs.
        size_t index = positional ? static_cast<size_t>(position - 1) : next++;
        const FormatArg* arg = index < args.size() ? args[index] : nullptr;
        std::string piece;
        bool filled = false;
        if (arg && (conv == '@' || conv == 's') && std::holds_alternative<std::string>(*arg)) {
            piece = std::get<std::string>(*arg);
            filled = true;
        } else if (arg && (conv == 'd' || conv == 'i' || conv == 'u') &&
                   std::holds_alternative<int64_t>(*arg)) {
            int64_t v = std::get<int64_t>(*arg);
            // Adding 1 before negating keeps the smallest int64_t from overflowing: -5 gives 4 + 1
            // = 5.
            std::string digits = std::to_string(v < 0 ? -(v + 1) + uint64_t{1} : uint64_t(v));
            std::string sign = v < 0 ? "-" : "";
            size_t len = sign.size() + digits.size();
            // Zeros go between sign and digits, blanks before the sign: -5 becomes "-05" with %03d
            // and " -5" with %3d.
            if (width > len && width <= kMaxWidth) {
                if (zeroPad)
                    digits.insert(0, width - len, '0');
                else
                    sign.insert(0, width - len, ' ');
            }
            piece = sign + digits;
            filled = true;
        }
        // Numbers were padded above; text gets blanks on its left, its length counted in bytes.
        if (filled && width > piece.size() && width <= kMaxWidth && conv != 'd' && conv != 'i' &&
            conv != 'u')
            piece.insert(0, width - piece.size(), ' ');
        out += filled ? piece : std::string(format.substr(start, i - start));
    }
    return out;
}

}  // namespace autoupdate
