/*
 * Parses .strings text, entries of the form key = value; or key;, into a StringTable.
 * readStringsFile() loads the bytes and passes them to parseStrings(), which picks the encoding by
 * the byte-order mark and gives the Parser text without that mark. The Parser makes one pass, and
 * its reading methods share the position i_, moving it past what they accept. The first error ends
 * the parse without a partial table, and fail() adds the line number to its text.
 */
#include "foundation/resources/StringsTable.h"

#include <algorithm>
#include <cstdint>

#include "foundation/core/HexDigit.h"
#include "foundation/core/Utf8.h"
#include "foundation/resources/FileBytes.h"

namespace foundation {

namespace {

// UTF-16 text (after its byte-order mark) as UTF-8.
Result<std::string> fromUtf16(std::string_view b, bool bigEndian) {
    using R = Result<std::string>;
    if (b.size() % 2 != 0) return R::failure("UTF-16 text with an odd number of bytes");
    // Takes a byte offset, not a unit index, hence the 2 * i below. The bytes 00 41 in big-endian
    // order and 41 00 in little-endian order both give 0x0041.
    auto unit = [&](size_t k) -> uint32_t {
        auto hi = static_cast<uint8_t>(b[bigEndian ? k : k + 1]);
        auto lo = static_cast<uint8_t>(b[bigEndian ? k + 1 : k]);
        return (uint32_t{hi} << 8) | lo;
    };
    std::u16string units(b.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(unit(2 * i));
    std::string out;
    size_t bad = 0;
    if (!utf16ToUtf8Strict(units, out, bad)) {
        // An unpaired surrogate in the third unit (bad = 2) is reported at byte 6: two units of
        // two bytes, plus the mark that the caller removed.
        return R::failure("UTF-16 text with an unpaired surrogate at byte " +
                          std::to_string(2 * bad + 2));  // counting the byte-order mark
    }
    return R::success(std::move(out));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// '/' belongs to this set, so a "//" inside an unquoted word is part of the word; it starts a
// comment only where skipSpaceAndComments() meets it between tokens.
bool isUnquoted(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<StringTable> parse() {
        StringTable table;
        std::string key, value;
        for (;;) {
            if (!skipSpaceAndComments()) return fail("unterminated comment");
            if (i_ == s_.size()) break;
            if (!readString(key)) return fail(error_);
            if (!skipSpaceAndComments()) return fail("unterminated comment");
            if (i_ < s_.size() && s_[i_] == ';') {
                ++i_;
                // A key without a value stands for itself: "OK"; maps OK to OK. Here, as below, a
                // repeated key takes its last entry.
                table.insert_or_assign(key, key);
                continue;
            }
            if (i_ == s_.size() || s_[i_] != '=')
                return fail("expected '=' or ';' after the key \"" + key + "\"");
            ++i_;
            if (!skipSpaceAndComments()) return fail("unterminated comment");
            if (!readString(value)) return fail(error_);
            if (!skipSpaceAndComments()) return fail("unterminated comment");
            if (i_ == s_.size() || s_[i_] != ';')
                return fail("expected ';' after the value of \"" + key + "\"");
            ++i_;
            // Moving from both strings is fine because readString() clears its output before
            // filling it on the next round.
            table.insert_or_assign(std::move(key), std::move(value));
        }
        return Result<StringTable>::success(std::move(table));
    }

  private:
    Result<StringTable> fail(const std::string& what) const {
        size_t at = std::min(errorAt_ ? errorAt_ : i_, s_.size());
        auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        return Result<StringTable>::failure("line " + std::to_string(line) + ": " + what);
    }

    bool at(std::string_view token) const { return s_.substr(i_, token.size()) == token; }

    // False only for a comment that is never closed.
    bool skipSpaceAndComments() {
        while (i_ < s_.size()) {
            if (isSpace(s_[i_])) {
                ++i_;
            } else if (at("//")) {
                size_t end = s_.find('\n', i_);
                i_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else if (at("/*")) {
                size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) {
                    errorAt_ = i_;
                    return false;
                }
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    bool readString(std::string& out) {
        out.clear();
        if (i_ < s_.size() && s_[i_] == '"') return readQuoted(out);
        // An empty unquoted run is an error, so an empty key or value has to be written as "".
        size_t start = i_;
        while (i_ < s_.size() && isUnquoted(s_[i_])) ++i_;
        if (i_ == start) {
            error_ =
                i_ == s_.size() ? "unexpected end of text, expected a string" : "expected a string";
            return false;
        }
        out.assign(s_.substr(start, i_ - start));
        return true;
    }

    bool readQuoted(std::string& out) {
        size_t start = i_++;
        for (;;) {
            if (i_ == s_.size()) {
                errorAt_ = start;
                error_ = "unterminated string";
                return false;
            }
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the very last byte has no character to escape; going round again also
            // keeps s_[i_] below from reading past the end.
            if (i_ == s_.size()) continue;  // reported as unterminated above
            char e = s_[i_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'U':
                case 'u':
                    if (!readUnicodeEscape(out)) return false;
                    break;
                default:
                    out += e;
                    break;  // \" \\ \' and any other character
            }
        }
    }

    // One to four hex digits after \U; -1 when there are none.
    long hexUnit() {
        // Stops after four digits, so in \U0041BC the value is 0x41 and BC stays as plain text;
        // \Ue9 with no hex digit after it gives 0xE9.
        long v = 0;
        int digits = 0;
        while (digits < 4 && i_ < s_.size() && hexDigitValue(s_[i_]) >= 0) {
            v = v * 16 + hexDigitValue(s_[i_++]);
            ++digits;
        }
        return digits == 0 ? -1 : v;
    }

    bool readUnicodeEscape(std::string& out) {
        long u = hexUnit();
        if (u < 0) {
            errorAt_ = i_;
            error_ = "\\U without hex digits";
            return false;
        }
        auto unit = static_cast<uint32_t>(u);
        // A character above U+FFFF takes two escapes: \UD83D\UDE00 is combined into U+1F600 and
        // appended as one UTF-8 sequence, with i_ past both.
        if (isHighSurrogate(unit) && (at("\\U") || at("\\u"))) {
            size_t back = i_;
            i_ += 2;
            long next = hexUnit();
            if (next >= 0 && isLowSurrogate(static_cast<uint32_t>(next))) {
                appendUtf8(out, combineSurrogates(unit, static_cast<uint32_t>(next)));
                return true;
            }
            // In \UD83D\U0041 the first escape becomes the replacement character and readQuoted()
            // then reads the second as A. A second escape without digits gets its error the same
            // way.
            i_ = back;  // not a pair: the second escape is read on its own
        }
        appendUtf8(out,
                   isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacementCharacter : unit);
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    size_t errorAt_ = 0;  // where a multi-character construct began, for its error
    std::string error_;
};

}  // namespace

Result<StringTable> parseStrings(std::string_view bytes) {
    using R = Result<StringTable>;
    if (bytes.size() > kMaxStringsFileBytes)
        return R::failure("larger than " + std::to_string(kMaxStringsFileBytes) + " bytes");
    // The mark must go before parsing, as it is neither space nor a string character. Its first
    // byte gives the byte order: FE means big-endian, FF little-endian.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        Result<std::string> text = fromUtf16(bytes.substr(2), bytes[0] == '\xFE');
        if (!text) return R::failure(text.error());
        // The Parser holds only a view, so the converted text has to live until parse() returns;
        // the table owns its own strings.
        return Parser(text.value()).parse();
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return Parser(bytes).parse();
}

Result<StringTable> readStringsFile(const std::string& path) {
    Result<std::string> bytes = readFileBytes(path, kMaxStringsFileBytes);
    if (!bytes) return Result<StringTable>::failure(bytes.error());
    Result<StringTable> table = parseStrings(bytes.value());
    // Parse errors know only a line, so the path is put in front here; read errors above are
    // passed on unchanged.
    if (!table) return Result<StringTable>::failure(path + ": " + table.error());
    return table;
}

}  // namespace foundation
