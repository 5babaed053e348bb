// The mount table reader behind the opening of a file on a share as its owner. A
// user names the mount points of the FUSE shares they mount, and the file system
// types and sources; the reader picks the mount that holds a path and the owner its
// super options name. The input's first line is the path looked up (made absolute),
// the rest is the text of /proc/self/mountinfo.
//
// Besides "no crash", the answer is checked against an independent reckoning of the
// table: the mount found is one whose point (escapes undone) is the path or lies
// above it, no well-formed line has a longer such point, and a later line with an
// equally long one is the one taken (it lies on top); an owner is named only when
// that line's super options give both "user_id=" and "group_id=", as those numbers.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/fetch/ShareOwner.h"

using namespace autoupdate;

namespace {

struct Line {
    std::string point;
    std::string_view options;  // super options
};

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](size_t k, char most) { return field[k] >= '0' && field[k] <= most; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') &&
            octal(i + 3, '7')) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The well-formed lines: ten fields at least, a "-" after the sixth with three
// fields after it.
std::vector<Line> linesOf(std::string_view table) {
    std::vector<Line> out;
    size_t at = 0;
    while (at <= table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string_view::npos) end = table.size();
        std::vector<std::string_view> f = fieldsOf(table.substr(at, end - at));
        at = end + 1;
        if (f.size() < 10) continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size()) continue;
        out.push_back({unescaped(f[4]), f[dash + 3]});
    }
    return out;
}

bool above(const std::string& point, const std::string& path) {
    return point == "/" || path == point ||
           (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
            path[point.size()] == '/');
}

// The last "key=" option's number, or nullopt when it is missing or not a number.
std::optional<uint32_t> option(std::string_view options, std::string_view key) {
    std::optional<uint32_t> found;
    size_t at = 0;
    for (;;) {
        size_t end = options.find(',', at);
        std::string_view o = options.substr(at, end == std::string_view::npos ? end : end - at);
        if (o.substr(0, key.size()) == key) {
            std::string_view n = o.substr(key.size());
            uint32_t v = 0;
            auto [stop, error] = std::from_chars(n.data(), n.data() + n.size(), v);
            found = !n.empty() && error == std::errc{} && stop == n.data() + n.size()
                        ? std::optional<uint32_t>(v)
                        : std::nullopt;
        }
        if (end == std::string_view::npos) return found;
        at = end + 1;
    }
}

[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s (path %s)\n", what, path.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\n');
    std::string path(input.substr(0, first));
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    std::string_view table = first == std::string_view::npos ? "" : input.substr(first + 1);

    std::optional<MountFound> found = mountHolding(table, path);
    const Line* expected = nullptr;
    const std::vector<Line> lines = linesOf(table);
    for (const Line& l : lines)
        if (above(l.point, path) && (!expected || l.point.size() >= expected->point.size()))
            expected = &l;
    if (!found) {
        if (expected) fail("no mount found where one holds the path", path);
        return 0;
    }
    if (!expected) fail("a mount found where none holds the path", path);
    if (found->point != expected->point) fail("another mount found than the one on top", path);
    auto uid = option(expected->options, "user_id="), gid = option(expected->options, "group_id=");
    bool named = uid && gid;
    if (found->named.has_value() != named) fail("an owner named wrongly", path);
    if (named && (found->named->uid != *uid || found->named->gid != *gid))
        fail("an owner's ids misread", path);
    return 0;
}
