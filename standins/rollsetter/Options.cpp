/*
 * Turns the command line into an Options by looking each argument up in one table of switches.
 * parseOptions finds the row, fetches a value if the row takes one, and lets the row's function
 * check and store it. The first problem ends the parse with an error text, and what earlier
 * switches stored stays in out. When a switch is repeated, the last value wins.
 */
#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Accepts text only when strtoll consumes all of it and the number lies within low to high, both
// included. With 0 to 255, "255" passes, while "256" and "12x" are refused. out is written only on
// success.
bool parseInteger(const std::string& text, long long low, long long high, long long& out) {
    // strtoll reads an empty text as 0 and stops at its end, which the test below would accept.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // refuse a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

struct Switch {
    const char* name;
    bool takesValue;
    // Answers false when the value is not acceptable.
    std::function<bool(Options&, const std::string&)> apply;
};

const std::vector<Switch>& switches() {
    static const std::vector<Switch> table = {
        {"--install", false, [](Options& o, const std::string&) { return o.install = true; }},
        {"--ui", false, [](Options& o, const std::string&) { return o.ui = true; }},
        {"--service-name", true,
         [](Options& o, const std::string& v) {
             o.serviceName = v;
             return !v.empty();
         }},
        {"--object", true,
         [](Options& o, const std::string& v) {
             o.object = v;
             return !v.empty();
         }},
        {"--script", true,
         [](Options& o, const std::string& v) {
             o.script.clear();
             size_t pos = 0;
             // The bound includes v.size() so that an empty last piece is still looked at: for
             // "11," pos becomes 3, the size, and parseStep refuses the empty text. For "11" pos
             // becomes 3, past the size 2, and the loop ends.
             while (pos <= v.size()) {
                 size_t comma = v.find(',', pos);
                 if (comma == std::string::npos) comma = v.size();
                 Step step;
                 if (!parseStep(v.substr(pos, comma - pos), step)) return false;
                 o.script.push_back(step);
                 pos = comma + 1;
             }
             return true;
         }},
        {"--step-ms", true,
         [](Options& o, const std::string& v) {
             long long ms = 0;
             if (!parseInteger(v, 0, 60000, ms)) return false;
             o.stepMs = static_cast<int>(ms);
             return true;
         }},
        {"--commands", true,
         [](Options& o, const std::string& v) {
             o.commands = v;
             return !v.empty();
         }},
        {"--payload", true,
         [](Options& o, const std::string& v) {
             o.payload = v;
             return !v.empty();
         }},
        {"--root", true,
         [](Options& o, const std::string& v) {
             o.root = v;
             return !v.empty();
         }},
        {"--after", true,
         [](Options& o, const std::string& v) {
             o.after = v;
             return !v.empty();
         }},
        {"--exit-status", true,
         [](Options& o, const std::string& v) {
             long long n = 0;
             if (!parseInteger(v, 0, 255, n)) return false;
             o.exitStatus = static_cast<int>(n);
             return true;
         }},
        {"--signal", true,
         [](Options& o, const std::string& v) {
             long long n = 0;
             if (!parseInteger(v, 1, 64, n)) return false;
             o.signal = static_cast<int>(n);
             return true;
         }},
    };
    return table;
}

}  // namespace

bool parseStep(const std::string& text, Step& out) {
    size_t colon = text.find(':');
    long long state = 0, progress = 0;
    // Without a colon, substr takes the whole text as the state. "15:40" gives state 15 and
    // progress 40, and "15:" is refused for its empty progress.
    if (!parseInteger(text.substr(0, colon), INT_MIN, INT_MAX, state)) return false;
    out.state = static_cast<int>(state);
    out.progress.reset();
    if (colon != std::string::npos) {
        if (!parseInteger(text.substr(colon + 1), LLONG_MIN, LLONG_MAX, progress)) return false;
        out.progress = progress;
    }
    return true;
}

std::string usage() {
    std::string text = "usage: Rollsetter --install [--ui]";
    // Only switches that take a value come from the table; one without must be added to the text
    // above by hand.
    for (const auto& s : switches())
        if (s.takesValue) text += std::string(" [") + s.name + " VALUE]";
    return text;
}

std::string parseOptions(int argc, char** argv, Options& out) {
    for (int i = 1; i < argc; ++i) {
        const Switch* found = nullptr;
        for (const auto& s : switches())
            if (strcmp(argv[i], s.name) == 0) found = &s;
        if (!found) return std::string("unknown option ") + argv[i];
        std::string value;
        if (found->takesValue) {
            if (i + 1 >= argc) return std::string(found->name) + " needs a value";
            // The next argument is the value even when it starts with dashes; ++i keeps it from
            // being read as a switch.
            value = argv[++i];
        }
        if (!found->apply(out, value)) return std::string("bad value for ") + found->name;
    }
    if (!out.install) return "nothing to do without --install";
    return {};
}
