// Character and string helpers shared by the HTTP model and the policies.
#pragma once

#include <string>
#include <string_view>

namespace QOV {

class Flow;

class HTTPUtil {
  public:
    // Space, TAB, CR and LF only.
    static bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
};

class StringUtil {
  public:
    static const char* const kWhiteSpaces;  // " \t\r\n"

    static std::string toLower(const std::string& s);
    static void inPlaceLowerCase(std::string& s);
    // White space only is returned unchanged.
    static std::string strip(const std::string& s);
    static std::string reverseStrip(const std::string& s);
    // White space only gives the empty string.
    static std::string trim(const std::string& s);
    static std::string int2str(int i);
    // Takes everything available from the flow.
    static std::string output(Flow& flow);
    // Reads the flow's content without consuming it.
    static std::string content(const Flow& flow);
    // Hexadecimal bytes, 16 to a line.
    static std::string dump(const std::string& s);
    static bool caseInsensitiveContains(const std::string& a, const std::string& b);
    static bool caseInsensitiveEquals(const std::string& a, const std::string& b);
    // The same comparison without lower-cased copies (ASCII letters only).
    static bool equalsIgnoringCase(std::string_view a, std::string_view b);
    // Where the first byte that is (or is not) white space lies at or after from,
    // and where the last byte that is not lies; npos when there is none.
    static size_t findWhiteSpace(std::string_view s, size_t from = 0);
    static size_t findNonWhiteSpace(std::string_view s, size_t from = 0);
    static size_t findLastNonWhiteSpace(std::string_view s);
    // Text from the network made safe for one log line: control bytes, DEL and
    // backslash are written as \xNN.
    static std::string escapeForLog(const std::string& s);
};

}  // namespace QOV
