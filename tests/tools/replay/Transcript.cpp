/*
 * Splits a transcript into records in one forward pass, with a file loader on top. The parser
 * alternates between a header line and the payload whose length that header gave, so payload bytes
 * are stepped over by count and not searched for line feeds. The first malformed record ends the
 * pass; records read before it stay in the vector, so callers must go by the returned flag.
 */
#include "replay/Transcript.h"

#include <charconv>
#include <fstream>

namespace replay {
namespace {

constexpr size_t kMaxHeaderLine = 24;  // "C " and a count of up to 20 digits

}  // namespace

bool parseTranscript(std::string_view text, std::vector<Record>& records, std::string& error) {
    records.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without its line feed is refused too, even a complete "CE".
        if (end == std::string_view::npos || end - pos > kMaxHeaderLine) {
            error = "bad record header at byte " + std::to_string(pos);
            return false;
        }
        std::string_view head = text.substr(pos, end - pos);
        size_t start = pos;
        pos = end + 1;
        if (head == "CE" || head == "SE") {
            records.push_back(
                {head[0] == 'C' ? Record::Kind::ClientEnd : Record::Kind::ServerEnd, {}});
            continue;
        }
        if (head.size() < 3 || (head[0] != 'C' && head[0] != 'S') || head[1] != ' ') {
            error = "bad record header at byte " + std::to_string(start);
            return false;
        }
        size_t count = 0;
        std::string_view digits = head.substr(2);
        auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        // Refuses a sign, a count too large for size_t, and digits followed by anything else, as
        // in "1x".
        if (ec != std::errc() || last != digits.data() + digits.size()) {
            error = "bad byte count at byte " + std::to_string(start);
            return false;
        }
        // Compared by subtraction because pos + count could wrap round; pos is at most text.size()
        // here.
        if (count > text.size() - pos) {
            error = "record at byte " + std::to_string(start) + " is cut short";
            return false;
        }
        records.push_back({head[0] == 'C' ? Record::Kind::Client : Record::Kind::Server,
                           std::string(text.substr(pos, count))});
        pos += count;
    }
    return true;
}

bool loadTranscript(const std::string& path, std::vector<Record>& records, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string text;
    char buffer[65536];
    // The last, short read fails but still delivers bytes, which gcount() reports.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxTranscriptBytes) {
            error = path + " is larger than " + std::to_string(kMaxTranscriptBytes) + " bytes";
            return false;
        }
    }
    if (!parseTranscript(text, records, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace replay
