/*
 * Turns container bytes into a version, a date and named records, and builds the same layout back.
 * The bytes can be read with system calls or through the host's own functions, and both readers
 * stop at a given limit. parseContainer() checks each length against what is left before using it,
 * and recordLines() splits a record's text into usable lines. buildContainer() mirrors the parser,
 * so a change of layout has to be made in both.
 */
#include "tesk/Container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "foundation/core/UniqueFd.h"

namespace tesk {

namespace {

// Low byte first: 01 02 00 00 gives 513. The top byte is widened before the shift, as a promoted
// int could be shifted into its sign bit.
U32 le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<U32>(p[3]) << 24;
}

void put32(std::string& s, U32 v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A fixed text field that must hold its own terminator.
bool fixedText(const unsigned char* p, size_t n, std::string& out) {
    const void* nul = memchr(p, 0, n);
    if (!nul) return false;
    out.assign(reinterpret_cast<const char*>(p), static_cast<const unsigned char*>(nul) - p);
    return true;
}

}  // namespace

// parseContainer() does not refuse duplicate names; the first match wins. The pointer lasts until
// records changes.
const std::string* Container::record(std::string_view name) const {
    for (auto& [n, d] : records)
        if (n == name) return &d;
    return nullptr;
}

// The fixed part has the magic at 0, the format number at 8, version at 12, suffix at 76, date at
// 96 and the record count at 100, 104 bytes in all. On false, out may be partly filled.
bool parseContainer(std::string_view bytes, Container& out) {
    out = Container{};
    if (bytes.size() < kContainerHeaderBytes || bytes.size() > kMaxContainerBytes) return false;
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (memcmp(p, kContainerMagic, 8) != 0 || le32(p + 8) != 1) return false;
    if (!fixedText(p + 12, 64, out.version) || !fixedText(p + 76, 20, out.suffix)) return false;
    out.date.wYear = static_cast<U16>(p[96] | p[97] << 8);
    out.date.wMonth = p[98];
    out.date.wDay = p[99];
    // A month or day of 0 passes; a Container with no date set is built that way.
    if (out.date.wMonth > 12 || out.date.wDay > 31) return false;
    U32 count = le32(p + 100);
    if (count > kMaxRecords) return false;
    size_t at = kContainerHeaderBytes;
    for (U32 i = 0; i < count; ++i) {
        // at never exceeds bytes.size(), so this subtraction cannot wrap.
        if (bytes.size() - at < 1) return false;
        size_t nameLen = p[at++];
        // The 4 covers the data length field that follows the name.
        if (nameLen == 0 || nameLen > 63 || bytes.size() - at < nameLen + 4) return false;
        std::string name(bytes.substr(at, nameLen));
        at += nameLen;
        size_t dataLen = le32(p + at);
        at += 4;
        if (dataLen > kMaxRecordBytes || bytes.size() - at < dataLen) return false;
        out.records.emplace_back(std::move(name), std::string(bytes.substr(at, dataLen)));
        at += dataLen;
    }
    return at == bytes.size();
}

bool readSmallFile(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Tested before the append, so out never outgrows limit; exactly limit bytes are accepted.
        if (out.size() + static_cast<size_t>(n) > limit) return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool readThroughCallbacks(const FileCallbacks& cb, const std::string& path, size_t limit,
                          std::string& out) {
    using OpenFn = int (*)(const char*, int, ...);
    using ReadFn = ssize_t (*)(int, void*, size_t);
    using CloseFn = int (*)(int);
    out.clear();
    // The tag and the three functions used here must be present before a slot is called.
    if (reinterpret_cast<uintptr_t>(cb.entry[0]) != 0x464C0001u || !cb.entry[1] || !cb.entry[2] ||
        !cb.entry[6])
        return false;
    auto openFn = reinterpret_cast<OpenFn>(cb.entry[1]);
    auto readFn = reinterpret_cast<ReadFn>(cb.entry[2]);
    auto closeFn = reinterpret_cast<CloseFn>(cb.entry[6]);
    int fd = openFn(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = readFn(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error leaves the loop and not the function, so that closeFn() still runs.
            ok = n == 0;
            break;
        }
        if (out.size() + static_cast<size_t>(n) > limit) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    closeFn(fd);
    return ok;
}

// The views point into text, which has to outlive them. Trimming comes before the "#" test, so
// indented comments are dropped too.
std::vector<std::string_view> recordLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

std::string buildContainer(const Container& c) {
    std::string s(kContainerMagic, 8);
    put32(s, 1);
    // Cut one byte short of the field, so the zero padding leaves the terminator that fixedText()
    // demands.
    std::string v = c.version.substr(0, 63), x = c.suffix.substr(0, 19);
    v.resize(64, '\0');
    x.resize(20, '\0');
    s += v;
    s += x;
    s.push_back(static_cast<char>(c.date.wYear & 0xFF));
    s.push_back(static_cast<char>(c.date.wYear >> 8));
    s.push_back(static_cast<char>(c.date.wMonth));
    s.push_back(static_cast<char>(c.date.wDay));
    put32(s, static_cast<U32>(c.records.size()));
    for (auto& [name, data] : c.records) {
        s.push_back(static_cast<char>(name.size()));
        s += name;
        put32(s, static_cast<U32>(data.size()));
        s += data;
    }
    return s;
}

}  // namespace tesk
