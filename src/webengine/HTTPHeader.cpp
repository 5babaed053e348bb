#include "webengine/HTTPHeader.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "webengine/HTTPLimits.h"
#include "webengine/HTTPSyntax.h"
#include "webengine/StringUtil.h"
#include "webengine/WebEngineException.h"

namespace QOV {

namespace {

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

bool isContinuation(const std::string& line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Text without trailing white space; white space only gives the empty string.
std::string withoutTrailingSpace(const std::string& s) {
    size_t last = s.find_last_not_of(StringUtil::kWhiteSpaces);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

// The lower-cased field name of a line, or empty when it is no field line.
std::string fieldName(const std::string& line) {
    if (line.empty() || isContinuation(line)) return {};
    size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return StringUtil::toLower(line.substr(0, end));
}

}  // namespace

struct HTTPHeader::Impl {
    std::vector<std::string> lines;
    bool open = true;
    std::string pending;
    size_t outputPos = 0;     // index into lines
    size_t outputOffset = 0;  // bytes of lines[outputPos] handed out
    bool outputPending = false;
    size_t storedBytes = 0;  // total length of lines
    size_t handedOut = 0;    // bytes handed out of lines

    // A field line is a token, a colon and a value, or a continuation of the field
    // line before it. Anything else (white space before the colon, a line without
    // one, a NUL) a server may read differently from us, so it ends the connection
    // before the line is passed on.
    void checkLine(const std::string& line) const {
        size_t end = line.find_first_of("\r\n");
        if (end == 0) return;  // the blank line
        if (line.find('\0') != std::string::npos)
            throw WebEngineException("NUL in header line", true);
        if (isContinuation(line)) {
            if (lines.empty()) throw WebEngineException("Invalid header line", true);
            return;
        }
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon > end)
            throw WebEngineException("Invalid header line", true);
        for (size_t i = 0; i < colon; ++i)
            if (!isTokenChar(line[i])) throw WebEngineException("Invalid header line", true);
    }

    void store() {
        checkLine(pending);
        if (lines.size() >= kMaxHeaderLines)
            throw WebEngineException("Too many header lines", true);
        storedBytes += pending.size();
        if (storedBytes > kMaxHeaderBlockLength)
            throw WebEngineException("Header block too long", true);
        lines.push_back(std::move(pending));
        pending.clear();
        outputPending = true;
    }

    void close() { open = false; }

    // A CR not followed by LF: some readers end the line there, others take it for
    // a space and read the next field as part of this one.
    [[noreturn]] static void bareCR() { throw WebEngineException("Bare CR in header", true); }

    void appendPending(const char* data, size_t n) {
        if (pending.size() + n > kMaxHeaderLineLength)
            throw WebEngineException("Header line too long", true);
        pending.append(data, n);
    }

    // One CR or LF; answers whether it was taken. A block ends at an empty line:
    // CR LF CR LF, LF LF, CR CR, a line that ended in a lone LF followed by CR LF,
    // or a blank line that opens the block.
    bool lineBreak(char b) {
        if (b == '\r' && !pending.empty() && pending.back() == '\r') bareCR();
        const char other = b == '\r' ? '\n' : '\r';
        const char otherBOther[] = {other, b, other};
        const char bOtherB[] = {b, other, b};
        if (endsWith(pending, std::string_view(otherBOther, 3)) ||
            (b == '\n' && endsWith(pending, "\n\r"))) {
            appendPending(&b, 1);
            store();
            close();
            return true;
        }
        if (!pending.empty() && pending.back() == b) {
            if (endsWith(pending, std::string_view(bOtherB, 3))) {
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
            ((pending.size() == 1 && pending[0] == other) || (pending.empty() && b == '\n'))) {
            appendPending(&b, 1);
            store();
            close();
            return true;
        }
        appendPending(&b, 1);
        return true;
    }

    // Calls fn(first, end) for each field line of the name and the continuation
    // lines after it ([first, end) in lines).
    template <typename Fn>
    void forEachField(const std::string& name, Fn fn) const {
        const std::string wanted = StringUtil::toLower(name);
        size_t i = 0;
        while (i < lines.size()) {
            std::string lineName = fieldName(lines[i]);
            if (lineName.empty() || lineName != wanted) {
                ++i;
                continue;
            }
            size_t end = i + 1;
            while (end < lines.size() && isContinuation(lines[end])) ++end;
            fn(i, end);
            i = end;
        }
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
            size_t j = i;
            while (j < len && !isLineBreak(data[j])) ++j;
            if (!d.pending.empty() && d.pending.back() == '\r') Impl::bareCR();
            if (!d.pending.empty() && isLineBreak(d.pending.back())) d.store();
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
    Impl& d = *m_impl;
    if (!d.open) return;
    if (!d.pending.empty()) d.store();
    d.close();
}

bool HTTPHeader::hasOutput() const {
    return m_impl->outputPending || bytesAvailable() != 0;
}

size_t HTTPHeader::bytesAvailable() const {
    return m_impl->storedBytes - m_impl->handedOut;
}

size_t HTTPHeader::output(char* buf, size_t cap) {
    Impl& d = *m_impl;
    if (buf == nullptr) return 0;
    size_t copied = 0;
    while (copied < cap && d.outputPos < d.lines.size()) {
        const std::string& line = d.lines[d.outputPos];
        size_t n = std::min(cap - copied, line.size() - d.outputOffset);
        std::memcpy(buf + copied, line.data() + d.outputOffset, n);
        copied += n;
        d.outputOffset += n;
        if (d.outputOffset == line.size()) {
            ++d.outputPos;
            d.outputOffset = 0;
        }
    }
    d.handedOut += copied;
    if (d.outputPos == d.lines.size()) d.outputPending = false;
    return copied;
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
        std::string line = withoutTrailingSpace(d.lines[i]);
        std::string value = StringUtil::strip(line.substr(line.find(':') + 1));
        if (!value.empty()) {
            if (!first) result += ',';
            result += value;
            first = false;
        }
        for (size_t k = i + 1; k < end; ++k) result += withoutTrailingSpace(d.lines[k]);
    });
    return result;
}

void HTTPHeader::deleteField(const std::string& name) {
    Impl& d = *m_impl;
    if (d.handedOut != 0)
        throw WebEngineException(
            "Modifications not allowed on headers which have already been output");
    std::vector<bool> drop(d.lines.size(), false);
    d.forEachField(name, [&](size_t i, size_t end) {
        for (size_t k = i; k < end; ++k) drop[k] = true;
    });
    std::vector<std::string> kept;
    for (size_t k = 0; k < d.lines.size(); ++k)
        if (!drop[k]) kept.push_back(std::move(d.lines[k]));
    d.lines = std::move(kept);
    // The block must still end with its blank line, also when the removed line
    // carried it or no line is left.
    if (d.lines.empty()) {
        d.lines.emplace_back("\r\n");
    } else {
        std::string last = withoutTrailingSpace(d.lines.back());
        d.lines.back() = last.empty() ? std::string("\r\n") : last + "\r\n\r\n";
    }
    d.storedBytes = 0;
    for (const std::string& line : d.lines) d.storedBytes += line.size();
    d.outputPos = 0;
    d.outputOffset = 0;
    d.outputPending = true;
}

void HTTPHeader::setFieldValue(const std::string& name, const std::string& value) {
    deleteField(name);
    Impl& d = *m_impl;
    // The last line loses its blank line to the new field line.
    std::string last = withoutTrailingSpace(d.lines.back());
    if (last.empty()) {
        d.lines.pop_back();
    } else {
        d.lines.back() = last + "\r\n";
    }
    d.lines.push_back(name + ":" + value + "\r\n\r\n");
    d.storedBytes = 0;
    for (const std::string& line : d.lines) d.storedBytes += line.size();
}

std::string HTTPHeader::headers() const {
    std::string result;
    for (size_t k = 0; k < m_impl->lines.size(); ++k) {
        if (k != 0) result += '\n';
        result += StringUtil::strip(m_impl->lines[k]);
    }
    return result;
}

}  // namespace QOV
