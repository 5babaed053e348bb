// The command line of qov-replay.
#pragma once

#include <optional>
#include <string>

namespace replay {

struct Options {
    std::string transcript;
    std::string address = "198.51.100.10";
    size_t segment = 0;  // 0: every record in one piece
    std::optional<std::string> blockUrl;
    std::optional<std::string> blockIp;
    std::optional<std::string> blockScan;
    bool callbacks = true;
    bool defer = false;
    std::string outDir = ".";
    bool help = false;
};

// Parses argv; on a bad command line returns nothing and sets `error`.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::string& error);

// The --help text, which also documents the transcript and events.log formats.
const char* usageText();

}  // namespace replay
