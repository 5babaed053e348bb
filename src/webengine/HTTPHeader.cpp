#include "webengine/HTTPHeader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "webengine/HTTPLimits.h"
#include "webengine/HTTPSyntax.h"
#include "webengine/StringUtil.h"
#include "webengine/WebEngineException.h"

namespace QOV {

namespace {

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

bool isContinuation(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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
constexpr size_t kLinesReserved = 24;
constexpr size_t kBlockReserved = 1024;

// Where the next CR or LF lies in [from, len), or len.
size_t nextLineBreak(const char* data, size_t from, size_t len) {
    const void* lf = std::memchr(data + from, '\n', len - from);
    const size_t limit = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : len;
    const void* cr = std::memchr(data + from, '\r', limit - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : limit;
}

}  // namespace

// The stored lines lie one after the other in one buffer, each with its own
// line-break bytes, and the line being read follows them: taking a block costs
// no allocation per line, and handing it out is one copy.
struct HTTPHeader::Impl : Pooled {
    PoolString block;
    struct Line {
        uint32_t start;       // where it begins in block
        uint32_t nameLength;  // its field name as written; 0: no field line
    };
    std::vector<Line, PoolAllocator<Line>> lines;  // the stored lines
    size_t pendingStart = 0;  // end of the stored lines, start of the pending one
    bool open = true;
    bool outputPending = false;
    size_t handedOut = 0;  // bytes of the stored lines handed out

    size_t lineCount() const { return lines.size(); }
    std::string_view line(size_t k) const {
        size_t end = k + 1 < lines.size() ? lines[k + 1].start : pendingStart;
        return std::string_view(block).substr(lines[k].start, end - lines[k].start);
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
    // a continuation or the blank line).
    size_t checkLine(std::string_view text) const {
        // A line is its text followed by its line-break bytes.
        size_t end = text.size();
        while (end > 0 && isLineBreak(text[end - 1])) --end;
        if (end == 0 && !text.empty()) return 0;  // the blank line
        if (std::memchr(text.data(), '\0', text.size()) != nullptr)
            throw WebEngineException("NUL in header line", true);
        if (isContinuation(text)) {
            if (lines.empty()) throw WebEngineException("Invalid header line", true);
            return 0;
        }
        const void* found = std::memchr(text.data(), ':', end);
        if (found == nullptr) throw WebEngineException("Invalid header line", true);
        const size_t colon = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        if (colon == 0) throw WebEngineException("Invalid header line", true);
        for (size_t i = 0; i < colon; ++i)
            if (!isTokenChar(text[i])) throw WebEngineException("Invalid header line", true);
        return colon;  // a token holds no white space to trim
    }

    void store() {
        const size_t nameLength = checkLine(pending());
        if (lines.size() >= kMaxHeaderLines)
            throw WebEngineException("Too many header lines", true);
        if (block.size() > kMaxHeaderBlockLength)
            throw WebEngineException("Header block too long", true);
        if (lines.empty()) lines.reserve(kLinesReserved);
        lines.push_back({static_cast<uint32_t>(pendingStart), static_cast<uint32_t>(nameLength)});
        pendingStart = block.size();
        outputPending = true;
    }

    void close() { open = false; }

    // A CR not followed by LF: some readers end the line there, others take it for
    // a space and read the next field as part of this one.
    [[noreturn]] static void bareCR() { throw WebEngineException("Bare CR in header", true); }

    void appendPending(const char* data, size_t n) {
        if (block.size() - pendingStart + n > kMaxHeaderLineLength)
            throw WebEngineException("Header line too long", true);
        if (block.empty()) block.reserve(std::max(kBlockReserved, n));
        block.append(data, n);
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
    // without regard to case, in place.
    template <typename Fn>
    void forEachField(std::string_view name, Fn fn) const {
        size_t i = 0;
        const size_t count = lineCount();
        while (i < count) {
            const size_t length = lines[i].nameLength;
            if (length == 0 || length != name.size() ||
                !StringUtil::equalsIgnoringCase(line(i).substr(0, length), name)) {
                ++i;
                continue;
            }
            size_t end = i + 1;
            while (end < count && isContinuation(line(end))) ++end;
            fn(i, end);
            i = end;
        }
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
        for (const std::string& l : texts) {
            lines.push_back(
                {static_cast<uint32_t>(block.size()), static_cast<uint32_t>(fieldName(l).size())});
            block += l;
        }
        pendingStart = block.size();
        block += rest;
    }
};

HTTPHeader::HTTPHeader() : m_impl(std::make_unique<Impl>()) {}
HTTPHeader::~HTTPHeader() = default;

bool HTTPHeader::needsInput() const {
    return m_impl->open;
}
bool HTTPHeader::isMetadataComplete() const {
    return !m_impl->open;
}

size_t HTTPHeader::input(const char* data, size_t len) {
    Impl& d = *m_impl;
    if (!d.open || data == nullptr) return 0;
    size_t i = 0;
    while (i < len) {
        if (!isLineBreak(data[i])) {
            const size_t j = nextLineBreak(data, i, len);
            if (!d.pending().empty()) {
                if (d.pendingBack() == '\r') Impl::bareCR();
                if (d.pendingBack() == '\n') d.store();
            }
            // The common line, text and then CR LF, takes its line end with it:
            // after an ordinary byte, CR and then LF only extend the line.
            const bool crlf = j + 1 < len && data[j] == '\r' && data[j + 1] == '\n';
            d.appendPending(data + i, crlf ? j + 2 - i : j - i);
            if (crlf) d.outputPending = true;
            i = crlf ? j + 2 : j;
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
    Impl& d = *m_impl;
    if (!d.open) return;
    if (!d.pending().empty()) d.store();
    d.close();
}

bool HTTPHeader::hasOutput() const {
    return m_impl->outputPending || bytesAvailable() != 0;
}

size_t HTTPHeader::bytesAvailable() const {
    return m_impl->pendingStart - m_impl->handedOut;
}

size_t HTTPHeader::output(char* buf, size_t cap) {
    Impl& d = *m_impl;
    if (buf == nullptr) return 0;
    const size_t n = std::min(cap, d.pendingStart - d.handedOut);
    std::memcpy(buf, d.block.data() + d.handedOut, n);
    d.handedOut += n;
    if (d.handedOut == d.pendingStart) d.outputPending = false;
    return n;
}

bool HTTPHeader::hasField(const std::string& name) const {
    bool found = false;
    m_impl->forEachField(name, [&](size_t, size_t) { found = true; });
    return found;
}

size_t HTTPHeader::fieldCount(const std::string& name) const {
    size_t count = 0;
    m_impl->forEachField(name, [&](size_t, size_t) { ++count; });
    return count;
}

std::string HTTPHeader::getFieldValue(const std::string& name) const {
    const Impl& d = *m_impl;
    std::string result;
    bool first = true;
    d.forEachField(name, [&](size_t i, size_t end) {
        std::string_view line = withoutTrailingSpace(d.line(i));
        std::string_view value = line.substr(line.find(':') + 1);
        // Trailing white space went with the line's; leading goes here.
        while (!value.empty() && isWhiteSpace(value.front())) value.remove_prefix(1);
        if (!value.empty()) {
            if (!first) result += ',';
            result += value;
            first = false;
        }
        for (size_t k = i + 1; k < end; ++k) result += withoutTrailingSpace(d.line(k));
    });
    return result;
}

void HTTPHeader::deleteField(const std::string& name) {
    Impl& d = *m_impl;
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
    Impl& d = *m_impl;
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
    for (size_t k = 0; k < m_impl->lineCount(); ++k) {
        if (k != 0) result += '\n';
        result += StringUtil::strip(std::string(m_impl->line(k)));
    }
    return result;
}

}  // namespace QOV
