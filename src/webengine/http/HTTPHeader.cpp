#include "webengine/http/HTTPHeader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>
#include <vector>

#include "webengine/base/ByteScan.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPLimits.h"
#include "webengine/http/HTTPSyntax.h"

namespace QOV {

namespace {

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isContinuation(std::string_view line) {
    return !line.empty() && isBlank(line[0]);
}

// One test instead of four: values are trimmed of these at both ends.
bool isWhiteSpace(char c) {
    constexpr uint64_t kBits = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\n';
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= ' ' && (kBits >> u & 1u) != 0;
}

// Text without trailing white space; white space only gives the empty text.
std::string_view withoutTrailingSpace(std::string_view s) {
    size_t end = s.size();
    while (end > 0 && isWhiteSpace(s[end - 1])) --end;
    return s.substr(0, end);
}

// The field name of a line as it is written, or empty when it is no field line.
std::string_view fieldName(std::string_view line) {
    if (line.empty() || isContinuation(line)) return {};
    const void* colon = std::memchr(line.data(), ':', line.size());
    if (colon == nullptr) return {};
    size_t end = static_cast<size_t>(static_cast<const char*>(colon) - line.data());
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return line.substr(0, end);
}

// Room made at a block's first bytes: most blocks fit, so they grow at most once
// or twice.
constexpr size_t kBlockReserved = 1024;

// Where the first CR, LF or NUL lies in [from, len), or len: header text is
// scanned once for the line end and for the one byte a line may not hold.
size_t nextStopByte(const char* data, size_t from, size_t len) {
    return findFirstOf(data, from, len, '\r', '\n', '\0');
}

constexpr size_t kNotScanned = SIZE_MAX;

// Ends the connection; kept out of line so that reading a line stays short.
[[noreturn, gnu::noinline, gnu::cold]] void refuse(const char* what) {
    throw WebEngineException(what, true);
}

// How many bytes at the start of text are token bytes. Names are nearly always
// letters, digits and "-": sixteen bytes at a step are checked for those, and
// the table decides from the first other byte on.
size_t tokenLength(std::string_view text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i beforeA = _mm_set1_epi8('a' - 1), afterZ = _mm_set1_epi8('z' + 1);
    const __m128i beforeZero = _mm_set1_epi8('0' - 1), afterNine = _mm_set1_epi8('9' + 1);
    const __m128i dash = _mm_set1_epi8('-');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Bytes of 0x80 and above compare as negative: neither letter nor digit.
        const __m128i lower = _mm_or_si128(v, caseBit);
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(lower, beforeA), _mm_cmplt_epi8(lower, afterZ));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, beforeZero), _mm_cmplt_epi8(v, afterNine));
        const __m128i ok = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, dash));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffffu;
        if (other != 0) {
            i += static_cast<size_t>(__builtin_ctz(other));
            break;
        }
    }
#endif
    while (i < n && detail::kTokenChars[p[i]]) ++i;
    return i;
}

// How long a field name at p is when the sixteen bytes there show it whole:
// letters, digits and "-", then a colon; else 0, and the line gets the full check
// (other token bytes are rare in names). Near the end of a buffer the sixteen
// bytes are read from shift bytes before p (still inside the buffer), and only
// the 16 - shift from p on count.
inline uint32_t shortFieldName(const char* p, unsigned shift = 0) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - shift));
    // Bytes of 0x80 and above compare as negative: neither letter nor digit.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i ok =
        _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    // Bit 16 stands in for a name that does not end within the sixteen bytes.
    const unsigned other = ~(static_cast<unsigned>(_mm_movemask_epi8(ok)) >> shift) & 0x1ffffu;
    const unsigned colons =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')))) >> shift;
    const unsigned end = static_cast<unsigned>(__builtin_ctz(other));
    return (colons >> end & 1u) != 0 ? end : 0;
#else
    (void)p;
    (void)shift;
    return 0;
#endif
}

// Header text sixty-four bytes at a time as a mask of the bytes that may end a
// line (every byte up to CR: CR, LF, NUL and the rarer control bytes, TAB among
// them): the lines of a block are found by walking its set bits, one search for
// all the lines at hand instead of one for each.
class LineWindow {
  public:
    LineWindow(const char* data, size_t len) : m_data(data), m_len(len) {}

    // Where the first CR, LF or NUL at or after data[k] lies, or len.
    size_t lineEnd(size_t k) {
        if (k - m_base >= 64) moveTo(k);
        uint64_t marks = m_marks >> (k - m_base);
        size_t at = k;
        for (;;) {
            while (marks == 0) {
                at = m_base + 64;
                moveTo(at);
                marks = m_marks;
            }
            const size_t j = at + static_cast<size_t>(__builtin_ctzll(marks));
            if (j >= m_len) return m_len;
            constexpr unsigned kStops = 1u << '\r' | 1u << '\n' | 1u << '\0';
            if ((kStops >> static_cast<unsigned char>(m_data[j]) & 1u) != 0) return j;
            marks &= marks - 1;
        }
    }

  private:
    // Bytes past the end of the data are marked, so that every search ends.
    void moveTo(size_t at) {
        m_base = at;
        if (at + 64 <= m_len) {
            m_marks = mark(m_data + at);
            return;
        }
        const size_t have = m_len - at;
        if (have == 0) {
            m_marks = ~uint64_t{0};
            return;
        }
        if (m_len >= 64) {
            // The last 64 bytes of the data, shifted so that bit 0 is data[at].
            m_marks = mark(m_data + m_len - 64) >> (64 - have);
        } else {
            char copy[64] = {};
            std::memcpy(copy, m_data + at, have);
            m_marks = mark(copy);
        }
        m_marks |= ~uint64_t{0} << have;
    }

    static uint64_t mark(const char* p) {
        uint64_t marks = 0;
#if defined(__SSE2__)
        const __m128i cr = _mm_set1_epi8('\r');
        for (unsigned q = 0; q < 64; q += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q));
            const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, cr), v);
            marks |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(low))} << q;
        }
#else
        for (unsigned i = 0; i < 64; ++i)
            marks |= uint64_t{static_cast<unsigned char>(p[i]) <= '\r'} << i;
#endif
        return marks;
    }

    const char* m_data;
    size_t m_len;
    // A window is made at the first line asked for.
    size_t m_base = SIZE_MAX / 2;
    uint64_t m_marks = 0;
};

// The fields the engine itself asks of every message (framing, the host looked
// up, upgrades, the content checks) have their lines noted as they are stored, so
// that asking for them walks no other line. A known field's index in the tables
// below is its HTTPHeader::Field; kUnknownField stands for any other name.
enum KnownField : uint8_t {
    kKnownFields = static_cast<uint8_t>(HTTPHeader::Field::kContentDisposition) + 1,
    kUnknownField = kKnownFields,
};

constexpr KnownField known(HTTPHeader::Field field) {
    return static_cast<KnownField>(field);
}

// A known name in lower case, and for each of its bytes the bit that a capital
// letter lacks (0x20 for a letter, 0 for anything else): a name matches when
// each word of it, with those bits set, equals the word of the lower-case name.
struct KnownName {
    static constexpr size_t kRoom = 24;
    size_t size = 0;
    char lower[kRoom] = {};
    char caseBits[kRoom] = {};

    constexpr explicit KnownName(std::string_view name) : size(name.size()) {
        for (size_t i = 0; i < name.size(); ++i) {
            lower[i] = name[i];
            caseBits[i] = name[i] >= 'a' && name[i] <= 'z' ? 0x20 : 0;
        }
    }

    static uint64_t word(const char* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    // name.size() == size, which is at least 4.
    bool matches(std::string_view name) const {
        const char* p = name.data();
        if (size < 8) {
            // Two four-byte halves, overlapping when shorter than eight.
            uint32_t a, b, la, lb, ma, mb;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + size - 4, 4);
            std::memcpy(&la, lower, 4);
            std::memcpy(&lb, lower + size - 4, 4);
            std::memcpy(&ma, caseBits, 4);
            std::memcpy(&mb, caseBits + size - 4, 4);
            return (a | ma) == la && (b | mb) == lb;
        }
        for (size_t i = 0;; i += 8) {
            if (i + 8 > size) i = size - 8;
            if ((word(p + i) | word(caseBits + i)) != word(lower + i)) return false;
            if (i + 8 == size) return true;
        }
    }
};

// In the order of HTTPHeader::Field.
constexpr KnownName kKnownNames[kKnownFields] = {
    KnownName("host"),
    KnownName("content-length"),
    KnownName("transfer-encoding"),
    KnownName("connection"),
    KnownName("upgrade"),
    KnownName("content-type"),
    KnownName("content-encoding"),
    KnownName("content-disposition"),
};

// The known field a name of each length may be, and its first letter in lower
// case (0 for a length no known name has).
struct KnownByLength {
    KnownField field[32];
    char first[32];
};
constexpr KnownByLength knownByLength() {
    KnownByLength table{};
    for (KnownField& k : table.field) k = kUnknownField;
    for (uint8_t k = 0; k < kKnownFields; ++k) {
        table.field[kKnownNames[k].size] = KnownField(k);
        table.first[kKnownNames[k].size] = kKnownNames[k].lower[0];
    }
    return table;
}
constexpr KnownByLength kKnownByLength = knownByLength();

// Which known field a name is. Most names of a block are none: one test of the
// length and first letter together tells nearly all of them, and only a name
// that passes it is compared in full.
[[gnu::always_inline]] inline KnownField knownField(std::string_view name) {
    const size_t length = name.size();
    // No empty name and none of 32 bytes or more is known.
    if (length - 1 >= 31 || (name[0] | 0x20) != kKnownByLength.first[length]) return kUnknownField;
    const KnownField k = kKnownByLength.field[length];
    return kKnownNames[k].matches(name) ? k : kUnknownField;
}

}  // namespace

struct StoredLine {
    uint32_t start;       // where it begins in the block
    uint32_t nameLength;  // its field name as written; 0: no field line
};

// The stored lines of a block: the first ones in place, as most blocks have no
// more, the rest in one array that doubles as it grows.
class LineList {
  public:
    LineList() = default;
    LineList(const LineList&) = delete;
    LineList& operator=(const LineList&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const StoredLine& operator[](size_t k) const { return m_data[k]; }
    const StoredLine& back() const { return m_data[m_size - 1]; }
    void clear() { m_size = 0; }
    void push_back(StoredLine line) {
        if (m_size == m_capacity) grow();
        m_data[m_size++] = line;
    }

  private:
    static constexpr size_t kInPlace = 24;

    [[gnu::noinline]] void grow() {
        m_more.resize(m_capacity * 2);
        if (m_data == m_inPlace) std::copy(m_inPlace, m_inPlace + m_size, m_more.begin());
        m_data = m_more.data();
        m_capacity = m_more.size();
    }

    StoredLine* m_data = m_inPlace;
    size_t m_size = 0;
    size_t m_capacity = kInPlace;
    StoredLine m_inPlace[kInPlace];
    std::vector<StoredLine, PoolAllocator<StoredLine>> m_more;
};

// The stored lines lie one after the other in one buffer, each with its own
// line-break bytes, and the line being read follows them: taking a block costs
// no allocation per line, and handing it out is one copy.
struct HTTPHeader::Impl {
    PoolString block;
    LineList lines;           // the stored lines
    size_t pendingStart = 0;  // end of the stored lines, start of the pending one
    bool open = true;
    bool outputPending = false;
    bool pendingNul = false;   // the line being read holds a NUL
    uint32_t pendingName = 0;  // the pending line's name length, when its scan saw it
    size_t handedOut = 0;      // bytes of the stored lines handed out
    // Per known field: its first line and how many lines of it there are.
    uint16_t knownFirst[kKnownFields];  // read only where knownCount is not 0
    uint16_t knownCount[kKnownFields] = {};

    size_t lineCount() const { return lines.size(); }
    // Stored lines lie in order within the block, each of one byte at least.
    std::string_view line(size_t k) const {
        const size_t end = k + 1 < lines.size() ? lines[k + 1].start : pendingStart;
        return std::string_view(block.data() + lines[k].start, end - lines[k].start);
    }
    std::string_view pending() const { return std::string_view(block).substr(pendingStart); }
    bool pendingEndsWith(std::string_view tail) const {
        std::string_view p = pending();
        return p.size() >= tail.size() && p.substr(p.size() - tail.size()) == tail;
    }
    char pendingBack() const { return block.back(); }  // pending must not be empty

    // A field line is a token, a colon and a value, or a continuation of the field
    // line before it. Anything else (white space before the colon, a line without
    // one, a NUL) a server may read differently from us, so it ends the connection
    // before the line is passed on. Answers the length of its field name (0 for
    // a continuation or the blank line). The line's bytes were looked at for NUL
    // as they arrived: only its name is read here.
    size_t checkLine(std::string_view text) const {
        // A line is its text followed by its line-break bytes: one that begins with
        // a line break is the blank line.
        if (!text.empty() && isLineBreak(text[0])) return 0;
        if (pendingNul) refuse("NUL in header line");
        if (isContinuation(text)) {
            if (lines.empty()) refuse("Invalid header line");
            return 0;
        }
        // The name is a token and the colon follows it at once; a token holds no
        // white space to trim.
        const size_t colon = tokenLength(text);
        if (colon == 0 || colon == text.size() || text[colon] != ':') refuse("Invalid header line");
        return colon;
    }

    // Stores the pending line, which ends at `end` in block (bytes after it, when
    // there are any, were taken with it in one run of whole lines). knownName:
    // its field name's length when the scan that found the line saw the name
    // whole and valid, else 0 (the line is checked here).
    // boundsChecked: the caller knows the line within the bounds of a block.
    [[gnu::always_inline]] void store(size_t end, uint32_t knownName = 0,
                                      bool boundsChecked = false) {
        const size_t nameLength =
            knownName != 0
                ? knownName
                : checkLine(std::string_view(block.data() + pendingStart, end - pendingStart));
        if (!boundsChecked) {
            if (lines.size() >= kMaxHeaderLines) refuse("Too many header lines");
            if (end > kMaxHeaderBlockLength) refuse("Header block too long");
        }
        lines.push_back({static_cast<uint32_t>(pendingStart), static_cast<uint32_t>(nameLength)});
        if (nameLength != 0) noteField(lines.size() - 1);
        pendingStart = end;
        pendingNul = false;
        outputPending = true;
    }
    void store() {
        const uint32_t name = pendingName;
        pendingName = 0;
        store(block.size(), name);
    }

    void noteField(size_t k) {
        const KnownField f =
            knownField(std::string_view(block.data() + lines[k].start, lines[k].nameLength));
        if (f == kUnknownField) return;
        if (knownCount[f]++ == 0) knownFirst[f] = static_cast<uint16_t>(k);
    }

    void close() { open = false; }

    // A CR not followed by LF: some readers end the line there, others take it for
    // a space and read the next field as part of this one.
    [[noreturn]] static void bareCR() { refuse("Bare CR in header"); }

    void appendPending(const char* data, size_t n) {
        if (block.size() - pendingStart + n > kMaxHeaderLineLength) refuse("Header line too long");
        append(data, n);
    }
    void append(const char* data, size_t n) {
        if (block.empty()) block.reserve(std::max(kBlockReserved, n));
        block.append(data, n);
    }

    // Takes whole lines of text, each ended by CR LF, from data[from, len) in one
    // append, and stores each but the last, which stays pending until the byte
    // after it shows whether it ends the block. The pending line, when there is
    // one, is the start of the first; it holds no line break. Answers where the
    // taken lines end (from when the first line is not whole) and, in stop, where
    // the scan of the line there ended (kNotScanned when it did not reach it).
    size_t takeWholeLines(const char* data, size_t from, size_t len, size_t& stop) {
        constexpr size_t kRun = 32;
        size_t ends[kRun];
        uint32_t names[kRun];
        size_t count = 0;
        size_t carried = block.size() - pendingStart;  // of the first line
        size_t k = from;
        stop = kNotScanned;
        LineWindow window(data, len);
        // Each line is measured only where the data could hold one too long.
        const bool mayBeTooLong = carried + (len - from) > kMaxHeaderLineLength;
        while (count < kRun) {
            const size_t j = window.lineEnd(k);
            if (j + 1 >= len || data[j] != '\r' || data[j + 1] != '\n' ||
                (mayBeTooLong && carried + (j + 2 - k) > kMaxHeaderLineLength)) {
                stop = j;
                break;
            }
            // A line begun in earlier input has its name in the block: checked whole.
            names[count] = carried != 0    ? 0
                           : k + 16 <= len ? shortFieldName(data + k)
                           : len >= 16     ? shortFieldName(data + k, unsigned(k + 16 - len))
                                           : 0;
            ends[count++] = j + 2;
            carried = 0;
            k = j + 2;
            if (k == len || isLineBreak(data[k])) break;
        }
        if (count == 0) return from;
        const size_t base = block.size() - from;  // data[x] lands at block[base + x]
        append(data + from, k - from);
        // The lines of a run within the bounds of a block are not each checked.
        const bool inBounds =
            lines.size() + count <= kMaxHeaderLines && block.size() <= kMaxHeaderBlockLength;
        for (size_t m = 0; m + 1 < count; ++m) store(base + ends[m], names[m], inBounds);
        pendingName = names[count - 1];
        outputPending = true;
        return k;
    }

    // One CR or LF; answers whether it was taken. A block ends at an empty line:
    // CR LF CR LF, LF LF, CR CR, a line that ended in a lone LF followed by CR LF,
    // or a blank line that opens the block.
    bool lineBreak(char b) {
        const bool empty = pending().empty();
        if (b == '\r' && !empty && pendingBack() == '\r') bareCR();
        const char other = b == '\r' ? '\n' : '\r';
        const char otherBOther[] = {other, b, other};
        const char bOtherB[] = {b, other, b};
        if (pendingEndsWith(std::string_view(otherBOther, 3)) ||
            (b == '\n' && pendingEndsWith("\n\r"))) {
            appendPending(&b, 1);
            store();
            close();
            return true;
        }
        if (!empty && pendingBack() == b) {
            if (pendingEndsWith(std::string_view(bOtherB, 3))) {
                store();
                close();
                return false;
            }
            appendPending(&b, 1);
            store();
            close();
            return true;
        }
        // A block that opens with a blank line (CR LF, LF CR or a lone LF) is empty;
        // it ends there, so that the bytes after it are not read as header lines.
        if (lines.empty() &&
            ((pending().size() == 1 && pending()[0] == other) || (empty && b == '\n'))) {
            appendPending(&b, 1);
            store();
            close();
            return true;
        }
        appendPending(&b, 1);
        return true;
    }

    // Calls fn(first, end) for each field line of the name and the continuation
    // lines after it ([first, end) in the stored lines). Names are compared
    // without regard to case, in place; a known field starts at its first line
    // and stops after its last.
    template <typename Fn>
    void forEachField(std::string_view name, Fn fn) const {
        if (name.empty()) return;
        const KnownField f = knownField(name);
        if (f != kUnknownField) return forEachField(f, fn);
        walkFields(name, 0, SIZE_MAX, fn);
    }
    template <typename Fn>
    void forEachField(KnownField f, Fn fn) const {
        const size_t left = knownCount[f];
        if (left == 1) {
            // Its one line is known: no name to compare.
            const size_t i = knownFirst[f];
            fn(i, fieldEnd(i));
        } else if (left != 0) {
            walkFields(std::string_view(kKnownNames[f].lower, kKnownNames[f].size), knownFirst[f],
                       left, fn);
        }
    }
    // Where the continuation lines after the field line i end.
    size_t fieldEnd(size_t i) const {
        size_t end = i + 1;
        while (end < lineCount() && isBlank(block[lines[end].start])) ++end;
        return end;
    }
    // The fields of the name from line i on, at most left of them.
    template <typename Fn>
    void walkFields(std::string_view name, size_t i, size_t left, Fn fn) const {
        const size_t count = lineCount();
        while (i < count && left != 0) {
            const size_t length = lines[i].nameLength;
            if (length != name.size() ||
                !StringUtil::equalsIgnoringCase(line(i).substr(0, length), name)) {
                ++i;
                continue;
            }
            const size_t end = fieldEnd(i);
            fn(i, end);
            i = end;
            --left;
        }
    }

    // How many lines a known name has, or -1 for a name that is not known.
    long knownFieldCount(std::string_view name) const {
        const KnownField f = knownField(name);
        return f == kUnknownField ? -1 : long(knownCount[f]);
    }

    // For the rare edits of a block: its stored lines as strings, and back.
    std::vector<std::string> takeLines() const {
        std::vector<std::string> lines;
        lines.reserve(lineCount());
        for (size_t k = 0; k < lineCount(); ++k) lines.emplace_back(line(k));
        return lines;
    }
    void putLines(const std::vector<std::string>& texts) {
        std::string rest(pending());
        block.clear();
        lines.clear();
        std::fill(std::begin(knownCount), std::end(knownCount), 0);
        for (const std::string& l : texts) {
            lines.push_back(
                {static_cast<uint32_t>(block.size()), static_cast<uint32_t>(fieldName(l).size())});
            block += l;
            if (lines.back().nameLength != 0) noteField(lines.size() - 1);
        }
        pendingStart = block.size();
        pendingName = 0;
        block += rest;
    }
};

inline HTTPHeader::Impl& HTTPHeader::impl() {
    return m_state.get<Impl>();
}
inline const HTTPHeader::Impl& HTTPHeader::impl() const {
    return m_state.get<Impl>();
}

// Default-initialised: only what has an initialiser is written (the line records
// and a known field's first line are written before they are read), which
// value-initialising would clear whole for every message.
HTTPHeader::HTTPHeader() {
    m_state.make<Impl>();
}
HTTPHeader::~HTTPHeader() {
    m_state.end<Impl>();
}

bool HTTPHeader::needsInput() const {
    return impl().open;
}
bool HTTPHeader::isMetadataComplete() const {
    return !impl().open;
}

size_t HTTPHeader::input(const char* data, size_t len) {
    Impl& d = impl();
    if (!d.open || data == nullptr) return 0;
    size_t i = 0;
    while (i < len) {
        if (!isLineBreak(data[i])) {
            if (!d.pending().empty()) {
                if (d.pendingBack() == '\r') Impl::bareCR();
                if (d.pendingBack() == '\n') d.store();
            }
            size_t j = kNotScanned;
            const size_t taken = d.takeWholeLines(data, i, len, j);
            if (taken != i) {
                i = taken;
                // The common end of a block, CR LF after a whole line, ends it here.
                if (i + 1 < len && data[i] == '\r' && data[i + 1] == '\n') {
                    d.append(data + i, 2);
                    d.store();
                    d.close();
                    return i + 2;
                }
                if (i == len || isLineBreak(data[i]) || j == kNotScanned) continue;
                // A line that is not whole follows, and its first byte has arrived.
                d.store();
            }
            // A line that is not whole text and CR LF: its text up to its first line
            // break, or to the end of the data.
            bool nul = false;
            while (j < len && data[j] == '\0') {
                nul = true;
                j = nextStopByte(data, j + 1, len);
            }
            d.pendingNul |= nul;
            d.appendPending(data + i, j - i);
            i = j;
            continue;
        }
        if (!d.lineBreak(data[i])) return i;
        d.outputPending = true;
        ++i;
        if (!d.open) return i;
    }
    return len;
}

void HTTPHeader::eos() {
    Impl& d = impl();
    if (!d.open) return;
    if (!d.pending().empty()) d.store();
    d.close();
}

bool HTTPHeader::hasOutput() const {
    return impl().outputPending || bytesAvailable() != 0;
}

size_t HTTPHeader::bytesAvailable() const {
    return impl().pendingStart - impl().handedOut;
}

size_t HTTPHeader::output(char* buf, size_t cap) {
    Impl& d = impl();
    if (buf == nullptr) return 0;
    const size_t n = std::min(cap, d.pendingStart - d.handedOut);
    std::memcpy(buf, d.block.data() + d.handedOut, n);
    d.handedOut += n;
    if (d.handedOut == d.pendingStart) d.outputPending = false;
    return n;
}

bool HTTPHeader::hasField(const std::string& name) const {
    const long known = impl().knownFieldCount(name);
    if (known >= 0) return known != 0;
    bool found = false;
    impl().forEachField(name, [&](size_t, size_t) { found = true; });
    return found;
}

bool HTTPHeader::hasField(Field field) const {
    return impl().knownCount[known(field)] != 0;
}

size_t HTTPHeader::fieldCount(Field field) const {
    return impl().knownCount[known(field)];
}

size_t HTTPHeader::fieldCount(const std::string& name) const {
    const long known = impl().knownFieldCount(name);
    if (known >= 0) return size_t(known);
    size_t count = 0;
    impl().forEachField(name, [&](size_t, size_t) { ++count; });
    return count;
}

// The value of a field line as it stands in the block, without the white
// space around it.
static std::string_view valueOf(std::string_view line, size_t nameLength) {
    const char* p = line.data();
    // The colon follows the name, after the blanks an edited line may hold.
    size_t colon = nameLength;
    while (p[colon] != ':') ++colon;
    size_t begin = colon + 1;
    size_t end = line.size();
    // The line's own line break goes with the trailing white space.
    while (end > begin && isWhiteSpace(p[end - 1])) --end;
    while (begin < end && isWhiteSpace(p[begin])) ++begin;
    return std::string_view(p + begin, end - begin);
}

// All values of the fields forEach gives, joined by ",".
template <typename ForEach>
static std::string joinedValue(const ForEach& forEach, bool foldAsSpace) {
    std::string result;
    bool first = true;
    forEach([&](std::string_view line, size_t nameLength, auto continuations) {
        const std::string_view value = valueOf(line, nameLength);
        if (!value.empty()) {
            if (first) {
                result.assign(value);
            } else {
                result += ',';
                result += value;
            }
            first = false;
        }
        continuations([&](std::string_view more) {
            more = withoutTrailingSpace(more);
            if (foldAsSpace) {
                while (!more.empty() && isWhiteSpace(more.front())) more.remove_prefix(1);
                result += ' ';
            }
            result += more;
        });
    });
    return result;
}

// Calls fn(line, nameLength, continuations) for each field of what (a name or a
// known field) in d, where continuations(g) calls g with each continuation line.
template <typename What>
static auto fieldsOf(const HTTPHeader::Impl& d, const What& what) {
    return [&d, &what](auto fn) {
        d.forEachField(what, [&](size_t i, size_t end) {
            fn(d.line(i), d.lines[i].nameLength, [&](auto g) {
                for (size_t k = i + 1; k < end; ++k) g(d.line(k));
            });
        });
    };
}

std::string HTTPHeader::joinedFieldValue(const std::string& name, bool foldAsSpace) const {
    return joinedValue(fieldsOf(impl(), std::string_view(name)), foldAsSpace);
}

std::string HTTPHeader::getFieldValue(const std::string& name) const {
    return joinedFieldValue(name, false);
}

std::string HTTPHeader::getFieldValue(Field field) const {
    return joinedValue(fieldsOf(impl(), known(field)), false);
}

std::string HTTPHeader::foldedFieldValue(const std::string& name) const {
    return joinedFieldValue(name, true);
}

// Whether the fields forEach gives are there; their joined value is set in value,
// in place when there is one line.
template <typename ForEach>
static bool viewOfValue(const ForEach& forEach, std::string_view& value, std::string& spare) {
    size_t fields = 0;
    bool inPlace = false;
    forEach([&](std::string_view line, size_t nameLength, auto continuations) {
        bool more = false;
        continuations([&](std::string_view) { more = true; });
        inPlace = ++fields == 1 && !more;
        if (inPlace) value = valueOf(line, nameLength);
    });
    if (fields != 0 && !inPlace) {
        spare = joinedValue(forEach, false);
        value = spare;
    }
    return fields != 0;
}

bool HTTPHeader::fieldValueView(const std::string& name, std::string_view& value,
                                std::string& spare) const {
    return viewOfValue(fieldsOf(impl(), std::string_view(name)), value, spare);
}

// A known field of more than one line, or with a fold: kept out of line, so that
// asking for a field of one line, as nearly every message has, costs no more
// than reading it.
[[gnu::noinline]] static bool joinedValueView(const HTTPHeader::Impl& d, KnownField f,
                                              std::string_view& value, std::string& spare) {
    return viewOfValue(fieldsOf(d, f), value, spare);
}

bool HTTPHeader::fieldValueView(Field field, std::string_view& value, std::string& spare) const {
    const Impl& d = impl();
    const KnownField f = known(field);
    const size_t count = d.knownCount[f];
    if (count == 0) return false;
    // The usual case, one line without a fold, is read where the line is noted.
    const size_t i = d.knownFirst[f];
    if (count == 1 && d.fieldEnd(i) == i + 1) {
        value = valueOf(d.line(i), d.lines[i].nameLength);
        return true;
    }
    return joinedValueView(d, f, value, spare);
}

void HTTPHeader::deleteField(const std::string& name) {
    Impl& d = impl();
    if (d.handedOut != 0)
        throw WebEngineException(
            "Modifications not allowed on headers which have already been output");
    std::vector<bool> drop(d.lineCount(), false);
    d.forEachField(name, [&](size_t i, size_t end) {
        for (size_t k = i; k < end; ++k) drop[k] = true;
    });
    std::vector<std::string> lines;
    for (size_t k = 0; k < d.lineCount(); ++k)
        if (!drop[k]) lines.emplace_back(d.line(k));
    // The block must still end with its blank line, also when the removed line
    // carried it or no line is left.
    if (lines.empty()) {
        lines.emplace_back("\r\n");
    } else {
        std::string last(withoutTrailingSpace(lines.back()));
        lines.back() = last.empty() ? std::string("\r\n") : last + "\r\n\r\n";
    }
    d.putLines(lines);
    d.outputPending = true;
}

void HTTPHeader::setFieldValue(const std::string& name, const std::string& value) {
    deleteField(name);
    Impl& d = impl();
    std::vector<std::string> lines = d.takeLines();
    // The last line loses its blank line to the new field line.
    std::string last(withoutTrailingSpace(lines.back()));
    if (last.empty()) {
        lines.pop_back();
    } else {
        lines.back() = last + "\r\n";
    }
    lines.push_back(name + ":" + value + "\r\n\r\n");
    d.putLines(lines);
}

std::string HTTPHeader::headers() const {
    std::string result;
    for (size_t k = 0; k < impl().lineCount(); ++k) {
        if (k != 0) result += '\n';
        result += StringUtil::strip(std::string(impl().line(k)));
    }
    return result;
}

}  // namespace QOV
