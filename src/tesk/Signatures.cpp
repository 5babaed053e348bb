/*
 * Reads the text form of a signature file into a SignatureFile. The first line that is neither
 * blank nor a comment must be the header, a ZSIG word with version and date; each later one is a
 * sig line with a name and attributes. parseSignatureText cuts the text into lines, nextToken cuts
 * those into words, and applyAttribute checks and stores each attribute. One bad line fails the
 * whole file, and signatures read before it stay in the output, so callers must go by the returned
 * result.
 */
#include "tesk/Signatures.h"

#include <cerrno>
#include <charconv>
#include <csignal>

#include "foundation/core/HexDigit.h"

namespace tesk {

namespace {

// Splits off the next blank-separated token of `line`.
std::string_view nextToken(std::string_view& line) {
    // The token is a view into the caller's text, not a copy, and line is moved on to just behind
    // it. An empty token means that nothing was left.
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        line = {};
        return {};
    }
    size_t e = line.find_first_of(" \t", b);
    std::string_view tok =
        line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
    return tok;
}

// Takes decimal, or hex after 0x, so 0x1F gives 31. The whole text must be used up and the value
// must fit T: 70000 fails for a U16 rather than wrapping. After a failure caused by trailing
// characters, out may already have been changed.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parseCode(std::string_view s, HRESULT& out) {
    // Read as unsigned first, because codes are written like 0x80000001, which does not fit a
    // signed 32-bit number; the cast then makes it negative. A minus sign is refused.
    U32 v = 0;
    if (!parseNumber(s, v)) return false;
    out = static_cast<HRESULT>(v);
    return true;
}

// Accepts printable ASCII without the blank, 0x21 to 0x7E, up to kMaxNameBytes.
bool validName(std::string_view s) {
    if (s.empty() || s.size() > kMaxNameBytes) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

bool parseDate(std::string_view s, SYSTEMTIME& d) {
    // With the length and both dashes fixed, the substr calls below stay in range. 2024-03-07
    // gives year 2024, month 3 and day 7; d is written only once all fields have passed.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    U16 y = 0, m = 0, day = 0;
    if (!parseNumber(s.substr(0, 4), y) || !parseNumber(s.substr(5, 2), m) ||
        !parseNumber(s.substr(8, 2), day))
        return false;
    if (y < 1970 || m < 1 || m > 12 || day < 1 || day > 31) return false;
    d = SYSTEMTIME{};
    d.wYear = y;
    d.wMonth = m;
    d.wDay = day;
    return true;
}

// One "key=value" or flag word of a signature line.
bool applyAttribute(std::string_view tok, Signature& sig, bool& havePattern) {
    size_t eq = tok.find('=');
    std::string_view key = tok.substr(0, eq);
    // Flags take no value and keys need one: both primary=1 and a bare pattern are refused.
    if (eq == std::string_view::npos) {
        if (key == "disinfectable")
            sig.disinfectable = true;
        else if (key == "primary")
            sig.primary = true;
        else if (key == "notprimary")
            sig.primary = false;
        else if (key == "secondary")
            sig.secondary = true;
        else if (key == "removable")
            sig.removable = true;
        else
            return false;
        return true;
    }
    std::string_view v = tok.substr(eq + 1);
    if (key == "pattern") {
        // Two hex digits make one byte, hence twice the byte limit. An empty pattern is refused
        // here because hexToBytes would accept it.
        if (v.empty() || v.size() > 2 * kMaxPatternBytes) return false;
        havePattern = hexToBytes(v, sig.pattern);
        return havePattern;
    }
    if (key == "type") return parseNumber(v, sig.type) && sig.type >= -1 && sig.type <= 7;
    if (key == "subtype") return parseNumber(v, sig.subtype) && sig.subtype <= 29;
    if (key == "class") return parseNumber(v, sig.classification);
    if (key == "state") return parseNumber(v, sig.componentState);
    if (key == "cflags") return parseNumber(v, sig.componentFlags);
    if (key == "loctype")
        return parseNumber(v, sig.locationType) && sig.locationType >= 1 && sig.locationType <= 10;
    if (key == "identity") {
        if (!validName(v)) return false;
        sig.identity = std::string(v);
        return true;
    }
    // Only negative codes are taken. Zero stands for no code where ScanJob tests these fields, so
    // it cannot be set from a file.
    if (key == "error") return parseCode(v, sig.errorCode) && sig.errorCode < 0;
    if (key == "fatal") return parseCode(v, sig.fatalCode) && sig.fatalCode < 0;
    if (key == "signal") {
        // Only the signals the scanner treats as requests to stop.
        return parseNumber(v, sig.raiseSignal) &&
               (sig.raiseSignal == SIGINT || sig.raiseSignal == SIGTERM ||
                sig.raiseSignal == SIGHUP || sig.raiseSignal == SIGQUIT);
    }
    return false;
}

}  // namespace

// The high digit comes first, so 4d5a gives the bytes 0x4D and 0x5A. An odd length or a bad digit
// fails; in the latter case out keeps the bytes converted before it.
bool hexToBytes(std::string_view hex, std::string& out) {
    out.clear();
    if (hex.size() % 2) return false;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = foundation::hexDigitValue(hex[i]), lo = foundation::hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

ParseResult parseSignatureText(std::string_view text, SignatureFile& out) {
    out = SignatureFile{};
    if (text.size() > kMaxSignatureFileBytes) {
        out.error = "file too large";
        return ParseResult::Failed;
    }
    size_t lineNo = 0;
    bool header = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a newline nl is npos, and substr then takes all that is left, so a last line
        // without a line end is read as well.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        // Measured before the carriage return is removed, so that byte counts towards the limit.
        if (line.size() > kMaxLineBytes) {
            out.error = "line " + std::to_string(lineNo) + " too long";
            return ParseResult::Failed;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view rest = line;
        std::string_view word = nextToken(rest);
        // Blank and comment lines may also come before the header; they are counted, so the
        // numbers in error texts match the file.
        if (word.empty() || word[0] == '#') continue;
        if (!header) {
            if (word != "ZSIG") {
                out.error = "missing ZSIG header";
                return ParseResult::Failed;
            }
            if (!parseNumber(nextToken(rest), out.version)) {
                out.error = "bad version";
                return ParseResult::Failed;
            }
            // Returned before the date is read, so a file of another version gets this answer
            // whatever follows the number. No error text is set.
            if (out.version != 1) return ParseResult::InvalidVersion;
            if (!parseDate(nextToken(rest), out.date) || !nextToken(rest).empty()) {
                out.error = "bad header date";
                return ParseResult::Failed;
            }
            header = true;
            continue;
        }
        // The limit is tested before the line is parsed, and one signature too many gives the same
        // message as an unknown word.
        if (word != "sig" || out.signatures.size() >= kMaxSignaturesPerFile) {
            out.error = "line " + std::to_string(lineNo) + ": not a signature";
            return ParseResult::Failed;
        }
        Signature sig;
        std::string_view name = nextToken(rest);
        if (!validName(name)) {
            out.error = "line " + std::to_string(lineNo) + ": bad name";
            return ParseResult::Failed;
        }
        sig.name = std::string(name);
        bool havePattern = false;
        for (std::string_view tok = nextToken(rest); !tok.empty(); tok = nextToken(rest)) {
            // The error text quotes at most 32 characters of the word, since a pattern can be very
            // long.
            if (!applyAttribute(tok, sig, havePattern)) {
                out.error = "line " + std::to_string(lineNo) + ": bad attribute " +
                            std::string(tok.substr(0, 32));
                return ParseResult::Failed;
            }
        }
        if (!havePattern) {
            out.error = "line " + std::to_string(lineNo) + ": no pattern";
            return ParseResult::Failed;
        }
        out.signatures.push_back(std::move(sig));
    }
    // Reached when the text held nothing but blanks and comments. A header without signatures is
    // accepted.
    if (!header) {
        out.error = "empty file";
        return ParseResult::Failed;
    }
    return ParseResult::Ok;
}

}  // namespace tesk
