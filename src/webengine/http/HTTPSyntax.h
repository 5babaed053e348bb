// How the engine reads a request or status line. Servers split these lines on any
// run of white space (space, TAB, VT, FF or a bare CR), so the engine does too:
// a line a server may act on is never passed on unread, and a line the engine
// cannot read as a whole ends the connection instead of being relayed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QOV {

namespace detail {
// Visible ASCII but the separators; one look-up per byte of every field name.
constexpr std::array<bool, 256> tokenChars() {
    std::array<bool, 256> table{};
    for (int c = 0x21; c < 0x7f; ++c) table[c] = true;
    for (char c : std::string_view("\"(),/:;<=>?@[\\]{}"))
        table[static_cast<unsigned char>(c)] = false;
    return table;
}
inline constexpr std::array<bool, 256> kTokenChars = tokenChars();

// Space, TAB, VT, FF and CR: what separates the words of a start line.
constexpr std::array<bool, 256> lineSpaceChars() {
    std::array<bool, 256> table{};
    for (char c : std::string_view(" \t\v\f\r")) table[static_cast<unsigned char>(c)] = true;
    return table;
}
inline constexpr std::array<bool, 256> kLineSpaceChars = lineSpaceChars();
}  // namespace detail

// A byte of a method or field name (an HTTP token).
inline bool isTokenChar(char c) {
    return detail::kTokenChars[static_cast<unsigned char>(c)];
}
// A separator inside a start line.
inline bool isLineSpace(char c) {
    return detail::kLineSpaceChars[static_cast<unsigned char>(c)];
}

// The words of a start line (its text without the line end), split on runs of
// separators: how many there are, the first three and the last. Every check
// needs no more, and a line is read without allocating.
struct StartLineWords {
    static constexpr size_t kKept = 3;
    std::string_view first[kKept];
    std::string_view last;
    size_t count = 0;

    size_t size() const { return count; }
    std::string_view operator[](size_t i) const { return first[i]; }  // i < kKept
    std::string_view back() const { return last; }
};
StartLineWords startLineWords(std::string_view line);

// What the first bytes of a connection or of a request are, as far as they go.
enum class RequestStart {
    kNotRequest,  // no server would read these bytes as a request line
    kUnfinished,  // they may start a request line, whose end has not arrived
    kRequest,     // a whole line a server may read as a request
    // The first line of the cleartext HTTP/2 connection preface: a server that
    // speaks HTTP/2 reads frames from here on, which the engine cannot read.
    kHTTP2Preface,
};

// Leading empty lines are skipped. A request line begins with a method token and
// white space and ends with a protocol word beginning "HTTP/" (or is a bare
// "GET target"); the cleartext HTTP/2 connection preface is none of these. `limit` is
// how far the bytes may run without a line end while they still may be a request.
RequestStart classifyRequestStart(const char* data, size_t len, size_t limit);

// Throws a connection-ending WebEngineException unless the line (its text with the
// line end, leading empty lines allowed) is exactly method, target and HTTP/1.x.
// Answers those three words (views into text): the request is read as they were
// checked, so that the target looked up is the one a server reads.
StartLineWords checkRequestLine(std::string_view text);

// A status line's parts, views into its text.
struct StatusLine {
    std::string_view version;
    std::string_view code;
    std::string_view reason;  // from the third word to the end of the last; may be empty
};

// Throws a connection-ending WebEngineException unless the line (its text with the
// line end, leading empty lines allowed) is HTTP/x.y, a three-digit code and an
// optional reason. Answers its parts: the code is read as it was checked.
StatusLine checkStatusLine(std::string_view text);

// Throws a connection-ending WebEngineException when the start of a request line
// that has arrived so far cannot begin a request line.
void checkRequestLinePrefix(std::string_view text);

}  // namespace QOV
