// Percent-escaping for URLs: letters and digits stay, and so do the characters in
// `kept`; every other byte becomes "%XX" with upper-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace autoupdate {

inline std::string percentEscape(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace autoupdate
