#include "tesk/Disinfect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "platform/FileWrappers.h"
#include "tesk/Matcher.h"
#include "tesk/tesk_interface.h"

namespace tesk {

namespace {

constexpr size_t kChunk = 1u << 20;

ssize_t readAt(int fd, unsigned char* buf, size_t n, off_t off) {
    for (;;) {
        ssize_t r = pread(fd, buf, n, off);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool writeAt(int fd, const unsigned char* buf, size_t n, off_t off) {
    while (n) {
        ssize_t w = pwrite(fd, buf, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return true;
}

}  // namespace

HRESULT disinfectFile(const FilePlace& place, dev_t device, ino_t inode, std::string_view pattern) {
    if (pattern.empty()) return ZELMOR_E_INVALIDARG;
    if (!place.known() || place.name.empty()) return ZELMOR_TESK_E_COULD_NOT_OPEN;
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    foundation::UniqueFd fd(::openat(place.at(), place.name.c_str(), flags));
    // A file its owner made read-only is opened up for the rewrite and its mode put
    // back afterwards, by the platform's pair that holds the file meanwhile. The
    // pair takes a path: a name in a held folder is given as one through that
    // folder's own descriptor, which no change of the tree redirects.
    const std::string path = place.byPath
                                 ? place.name
                                 : "/proc/self/fd/" + std::to_string(place.at()) + "/" + place.name;
    DisinfectState* opened = nullptr;
    if (!fd && errno == EACCES && VENG_PreDisinfect(path.c_str(), &opened) == VENG_DISINFECT_OK)
        fd.reset(::openat(place.at(), place.name.c_str(), flags));
    struct Restore {
        const std::string& path;
        DisinfectState* state;
        ~Restore() {
            if (state) VENG_PostDisinfect(path.c_str(), state);
        }
    } restore{path, opened};
    if (!fd) return ZELMOR_TESK_E_COULD_NOT_OPEN;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
        st.st_ino != inode)
        return ZELMOR_TESK_E_COULD_NOT_OPEN;

    // Where the pattern lies, as merged ranges, found afresh on the file as it is now.
    Matcher m;
    m.build({pattern});
    std::vector<std::pair<off_t, off_t>> cut;
    std::vector<unsigned char> buf(kChunk);
    uint32_t state = 0;
    for (off_t off = 0;;) {
        ssize_t n = readAt(fd.get(), buf.data(), buf.size(), off);
        if (n < 0) return ZELMOR_TESK_E_VIRUS_SCAN_FAILED;
        if (n == 0) break;
        m.feed(state, buf.data(), static_cast<size_t>(n), static_cast<uint64_t>(off),
               [&](uint32_t, uint64_t start) {
                   off_t b = static_cast<off_t>(start), e = b + static_cast<off_t>(pattern.size());
                   if (!cut.empty() && b <= cut.back().second)
                       cut.back().second = std::max(cut.back().second, e);
                   else
                       cut.emplace_back(b, e);
                   return true;
               });
        off += n;
    }
    if (cut.empty()) return ZELMOR_TESK_E_VIRUS_SCAN_FAILED;

    // Move every kept stretch down over the cut bytes, then shorten the file.
    off_t dst = cut.front().first;
    for (size_t i = 0; i < cut.size(); ++i) {
        off_t src = cut[i].second;
        off_t end = i + 1 < cut.size() ? cut[i + 1].first : st.st_size;
        while (src < end) {
            size_t want =
                static_cast<size_t>(std::min<off_t>(end - src, static_cast<off_t>(buf.size())));
            ssize_t n = readAt(fd.get(), buf.data(), want, src);
            if (n <= 0) return ZELMOR_TESK_E_VIRUS_SCAN_FAILED;
            if (!writeAt(fd.get(), buf.data(), static_cast<size_t>(n), dst))
                return ZELMOR_TESK_E_VIRUS_SCAN_FAILED;
            src += n;
            dst += n;
        }
    }
    if (ftruncate(fd.get(), dst) != 0) return ZELMOR_TESK_E_VIRUS_SCAN_FAILED;
    return ZELMOR_S_OK;
}

}  // namespace tesk
