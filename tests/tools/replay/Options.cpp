/*
 * Turns the argument vector into an Options value and holds the help text for the same options.
 * Arguments are read once from left to right, and an option that takes a value consumes the next
 * argument too, so the index also moves inside the loop body. Nothing is printed here: a bad
 * command line gives no Options and a message in the caller's string, and --help only sets a flag.
 * An option that is not given leaves its field at the default declared in Options.
 */
#include "replay/Options.h"

#include <charconv>
#include <string_view>

namespace replay {

const char* usageText() {
    return R"(usage: qov-replay [options] TRANSCRIPT

Drives one web engine through its flat function interface with the exchange
recorded in TRANSCRIPT, as the daemon would, and writes what the engine sent
each way and every callback it made.

Transcript: a sequence of records, each a header line and then its bytes:
  C <n>\n + n bytes    the client sends n bytes
  S <n>\n + n bytes    the server sends n bytes
  CE\n                 the client ends its stream
  SE\n                 the server ends its stream
After each record (after each piece, with --segment) both directions are
pumped until nothing moves: bytes are taken as far as the engine's
bytes-available counts allow, and due verdicts are answered.

Options:
  --address A      server address given to the engine (default 198.51.100.10)
  --segment N      feed every record in pieces of at most N bytes
  --block-url S    a URL lookup whose URL contains S gets a block verdict
  --block-ip A     an address lookup of exactly A gets a block verdict
  --block-scan S   a content scan whose body contains S gets a block verdict
                   (every block verdict carries the threat name "Replay/Block")
  --no-callbacks   register no callback at all
  --defer          answer each verdict only after the next record was fed
  --out DIR        where the output files go (default: the current directory)
  --help           this text

Every lookup and scan is answered as started; its verdict is clean unless a
--block option says otherwise, and comes through QOVscan_result after the
engine call that asked for it has returned. The translate callback answers
every key with "[KEY]". The engine reads its block-page template from its
resources under the root prefix ZELMOR_ROOT.

Output files in DIR:
  to_server.bin    every byte the engine handed out toward the server
  to_client.bin    every byte the engine handed out toward the client
  events.log       one line per callback, in the order they came:
    ip-lookup <token> <address>
    url-lookup <token> <url> <viaProxy 0|1>
    scan <token> <length> <url>
    block <site> <referrer> <threat>
    exception <text>     an engine exception caught by the tool
  Fields are separated by one space (an empty field stays empty); in texts a
  backslash is written \\, and control bytes and bytes above 126 as \xHH.

Exit status: 0 when the transcript was played to its end, 1 on a bad command
line, transcript or output directory, 3 when the engine refused bytes offered
to it (its hands must take every byte).
)";
}

std::optional<Options> parseOptions(int argc, const char* const* argv, std::string& error) {
    Options o;
    bool haveTranscript = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument whatever it starts with: "--out --defer" makes "--defer" the
        // directory. `i` is captured by reference, so the loop goes on after the value. On failure
        // `error` is already set.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--no-callbacks") {
            o.callbacks = false;
        } else if (arg == "--defer") {
            o.defer = true;
        } else if (arg == "--address") {
            if (!value(o.address)) return std::nullopt;
        } else if (arg == "--out") {
            if (!value(o.outDir)) return std::nullopt;
        } else if (arg == "--block-url") {
            if (!value(v)) return std::nullopt;
            o.blockUrl = v;
        } else if (arg == "--block-ip") {
            if (!value(v)) return std::nullopt;
            o.blockIp = v;
        } else if (arg == "--block-scan") {
            if (!value(v)) return std::nullopt;
            o.blockScan = v;
        } else if (arg == "--segment") {
            if (!value(v)) return std::nullopt;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.segment);
            // The number must fill the whole value: "12x" gives 12 but stops before the end and is
            // refused, as are a sign, an empty value and a number too large for size_t. Zero is
            // refused because in Options it means no splitting.
            if (ec != std::errc() || end != v.data() + v.size() || o.segment == 0) {
                error = "--segment needs a positive number, not \"" + v + "\"";
                return std::nullopt;
            }
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // A lone "-" does not get here; it is taken as the transcript name.
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else if (haveTranscript) {
            error = "only one transcript, please";
            return std::nullopt;
        } else {
            o.transcript = arg;
            haveTranscript = true;
        }
    }
    // Parsing does not stop at --help, so the flag excuses a missing transcript but no other
    // mistake on the line.
    if (!haveTranscript && !o.help) {
        error = "no transcript given";
        return std::nullopt;
    }
    return o;
}

}  // namespace replay
