// Transcripts of one relayed connection: a sequence of records, each a header line
// and then its bytes ("C <n>\n" + n client bytes, "S <n>\n" + n server bytes,
// "CE\n" client end of stream, "SE\n" server end of stream).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace replay {

struct Record {
    enum class Kind { Client, Server, ClientEnd, ServerEnd };
    Kind kind;
    std::string bytes;  // empty for the two ends
};

// Parses a whole transcript; on a malformed one returns false with `error` saying
// where. Never reads past `text`.
bool parseTranscript(std::string_view text, std::vector<Record>& records, std::string& error);

// Reads and parses a transcript file (at most kMaxTranscriptBytes).
bool loadTranscript(const std::string& path, std::vector<Record>& records, std::string& error);

inline constexpr size_t kMaxTranscriptBytes = size_t{256} << 20;

}  // namespace replay
