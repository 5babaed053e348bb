#include "autoupdate/catalogue/Catalogue.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "autoupdate/base/ByteCursor.h"
#include "autoupdate/base/FatalExit.h"
#include "autoupdate/base/Folder.h"
#include "autoupdate/base/SystemLog.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/resources/FileBytes.h"
#include "platform/crypto/Qzv.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr mode_t kIndexMode = 0644;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
    return false;
}

// A C string inside a fixed field: up to its first NUL.
std::string_view cString(std::string_view field) {
    return field.substr(0, field.find('\0'));
}

enum class PathCheck { Ok, Refused };

// Paths must stay inside the update folder and must not carry bytes that could
// change what a line of the restart index says.
PathCheck checkPath(std::string_view path) {
    bool control = false;
    for (char c : path) control |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control || path.find("..") != std::string_view::npos) {
        asl_log_separate_lines(ZELMOR_LEVEL_ERR, "lk_cidsync_catalog: illegal path in catalog");
        return PathCheck::Refused;
    }
    return PathCheck::Ok;
}

// The folders a path ("/" separated) passes through before its last part.
int foldersAbove(std::string_view path) {
    int parts = 0;
    for (size_t at = 0; at < path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        if (end > at) ++parts;
        at = end + 1;
    }
    return std::max(parts - 1, 0);
}

// The package check walks no deeper than kMaxFolderDepth folders: a catalogue that
// names anything deeper is refused here, before any of its files is fetched,
// rather than after the whole update was downloaded. `isFolder`: the path is a
// folder, itself one level deeper than what it holds.
PathCheck checkDepth(std::string_view slashed, bool isFolder) {
    if (foldersAbove(slashed) + (isFolder ? 1 : 0) <= kMaxFolderDepth) return PathCheck::Ok;
    asl_log_separate_lines(ZELMOR_LEVEL_ERR, "lk_cidsync_catalog: path nested too deep in catalog");
    return PathCheck::Refused;
}

std::string withSlashes(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

int fail(int& error, int code) {
    error = code;
    return 1;
}

bool parseNumber(std::string_view text, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// One line of the restart index; false ends the reading. The numbers are taken
// from the right, so a comma inside a path cannot be read as a number.
bool parseRestartLine(std::string_view line, std::vector<CatalogueEntry>& entries) {
    size_t second = line.rfind(',');
    if (second == std::string_view::npos || second == 0) return false;
    size_t first = line.rfind(',', second - 1);
    if (first == std::string_view::npos) return false;
    // Entries compare as C strings: a NUL would hide the rest of the path.
    if (line.substr(0, first).find('\0') != std::string_view::npos) return false;
    CatalogueEntry e;
    if (!parseNumber(line.substr(first + 1, second - first - 1), e.checksum) ||
        !parseNumber(line.substr(second + 1), e.size))
        return false;
    e.path = std::string(line.substr(0, first));
    entries.push_back(std::move(e));
    return true;
}

// Feeds the restart index's bytes line by line, never holding more than one line.
class RestartReader {
  public:
    explicit RestartReader(EntrySet& entries) : entries_(entries) {}
    // The lines are sorted once, when the reading ends.
    ~RestartReader() {
        for (const auto& e : entries_) read_.push_back(e);
        entries_ = EntrySet(std::move(read_));
    }
    // False once reading has stopped.
    bool feed(std::string_view bytes) {
        for (char c : bytes) {
            if (stopped_) return false;
            if (c != '\n') {
                line_ += c;
                if (line_.size() >= kMaxRestartLine) stopped_ = true;
                continue;
            }
            if (!parseRestartLine(line_, read_)) stopped_ = true;
            line_.clear();
        }
        return !stopped_;
    }

  private:
    EntrySet& entries_;
    std::vector<CatalogueEntry> read_;
    std::string line_;
    bool stopped_ = false;
};

}  // namespace

int lk_cidsync_comparision(const CatalogueEntry& a, const CatalogueEntry& b) {
    // Paths hold no NUL (they are read up to one), so the C comparison sees them whole.
    size_t n = std::min(a.path.size(), b.path.size());
    if (int d = strncasecmp(a.path.data(), b.path.data(), n); d != 0) return d;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size() ? -1 : 1;
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    if (a.checksum != b.checksum) return a.checksum < b.checksum ? -1 : 1;
    return 0;
}

EntrySet::EntrySet(std::initializer_list<CatalogueEntry> entries)
    : EntrySet(std::vector<CatalogueEntry>(entries)) {}

EntrySet::EntrySet(std::vector<CatalogueEntry> entries) : entries_(std::move(entries)) {
    std::stable_sort(entries_.begin(), entries_.end(), EntryOrder());
}

void EntrySet::insert(CatalogueEntry entry) {
    if (entries_.empty() || !EntryOrder()(entry, entries_.back())) {
        entries_.push_back(std::move(entry));
        return;
    }
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), entry, EntryOrder()),
                    std::move(entry));
}

bool EntrySet::contains(const CatalogueEntry& entry) const {
    return std::binary_search(entries_.begin(), entries_.end(), entry, EntryOrder());
}

int readCatalogueBytes(const std::string& path, std::string& bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return kCatalogueRead;
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kMaxCatalogueBytes)
        return kCatalogueFormat;
    auto read = foundation::readFileBytes(path, kMaxCatalogueBytes);
    if (!read) return kCatalogueRead;
    bytes = std::move(read).value();
    return -1;
}

uint32_t catalogueChecksum(std::string_view bytes, const Key8& key) {
    qzvmac_context ctx;
    qzvmac_init(&ctx, key.data());
    // qzvmac takes 32-bit lengths; a catalogue is far below that, other files may not be.
    constexpr size_t kStep = size_t{1} << 30;
    for (size_t off = 0; off < bytes.size(); off += kStep)
        qzvmac_buffer(&ctx, bytes.data() + off,
                      static_cast<uint32_t>(std::min(kStep, bytes.size() - off)));
    return qzvmac_finalise32(&ctx);
}

bool verifyCatalogueBytes(std::string_view bytes, const Key8& key, uint32_t& stored) {
    if (bytes.size() < 4) return false;
    ByteCursor trailer(bytes.substr(bytes.size() - 4));
    trailer.u32(stored);
    return catalogueChecksum(bytes.substr(0, bytes.size() - 4), key) == stored;
}

int lk_cidsync_verify(const std::string& path, bool embedded, uint32_t& checksum, uint64_t& size,
                      int& error, const Key8& key) {
    size = 0;
    if (embedded) {
        std::string bytes;
        int code = readCatalogueBytes(path, bytes);
        if (code == kCatalogueFormat) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
        }
        if (code >= 0) return fail(error, code);
        size = bytes.size();
        return verifyCatalogueBytes(bytes, key, checksum) ? 0 : fail(error, kCatalogueFormat);
    }
    // Any file: read in pieces, so its size does not matter.
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, kCatalogueRead);
    size = static_cast<uint64_t>(st.st_size);
    qzvmac_context ctx;
    qzvmac_init(&ctx, key.data());
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, kCatalogueRead);
        if (n == 0) break;
        qzvmac_buffer(&ctx, buffer.data(), static_cast<uint32_t>(n));
    }
    checksum = qzvmac_finalise32(&ctx);
    return 0;
}

int parseCatalogue(std::string_view bytes, const std::vector<std::string>& productIds,
                   EntrySet& entries, std::vector<std::string>* folders, int& error) {
    ByteCursor in(bytes);
    std::string_view format, product;
    uint8_t one = 0, zero = 0;
    if (!in.take(kCatalogueIdBytes + 1, format) ||
        !equalsIgnoringCase(cString(format.substr(0, kCatalogueIdBytes)), kCatalogueFormatId))
        return fail(error, kCatalogueFormat);
    if (!in.u8(one) || one != 1 || !in.u8(zero) || zero != 0) return fail(error, kCatalogueFormat);
    if (!in.take(kCatalogueIdBytes + 1, product)) return fail(error, kCatalogueFormat);
    std::string_view id = cString(product.substr(0, kCatalogueIdBytes));
    bool ours = false;
    for (const auto& p : productIds) ours |= equalsIgnoringCase(id, p);
    if (!ours) return fail(error, kCatalogueNotForProduct);

    uint16_t mark = 0, folderBytes = 0;
    if (!in.u16(mark) || mark != kCatalogueHeaderMark || !in.u16(folderBytes))
        return fail(error, kCatalogueFormat);
    std::string_view block;
    if (!in.take(folderBytes, block)) return fail(error, kCatalogueFormat);
    if (folders) {
        // The block's last byte ends its last path whatever it holds.
        std::string_view rest = block.substr(0, block.empty() ? 0 : block.size() - 1);
        size_t pos = 0;
        while (!block.empty() && pos <= rest.size()) {
            size_t end = rest.find('\0', pos);
            if (end == std::string_view::npos) end = rest.size();
            std::string_view folder = rest.substr(pos, end - pos);
            if (checkPath(folder) == PathCheck::Refused) return fail(error, kCatalogueFormat);
            std::string slashed = withSlashes(folder);
            if (checkDepth(slashed, true) == PathCheck::Refused)
                return fail(error, kCatalogueFormat);
            folders->push_back(std::move(slashed));
            pos = end + 1;
        }
    }

    // Records are gathered first and sorted once; the set is handed over however the
    // reading ends, so that what was read before a failure stays with the caller.
    std::vector<CatalogueEntry> read;
    struct HandOver {
        EntrySet& to;
        std::vector<CatalogueEntry>& from;
        ~HandOver() {
            if (from.empty()) return;
            for (auto& e : to) from.push_back(e);
            to = EntrySet(std::move(from));
        }
    } handOver{entries, read};
    for (;;) {
        uint32_t length = 0, size = 0, checksum = 0;
        if (!in.u32(length)) return fail(error, kCatalogueFormat);
        if (length == 0) break;
        // A record of 8 bytes has no path: it would name the update folder itself.
        if (length <= kMinRecordLength || length > kMaxRecordLength)
            return fail(error, kCatalogueFormat);
        std::string_view field;
        if (!in.u32(size) || !in.u32(checksum) || !in.take(length - kMinRecordLength, field))
            return fail(error, kCatalogueFormat);
        std::string_view path = cString(field.substr(0, field.size() - 1));
        if (checkPath(path) == PathCheck::Refused) return fail(error, kCatalogueFormat);
        if (containsIgnoringCase(path, "DS_Store")) continue;
        std::string clean = withSlashes(path);
        size_t b = clean.find_first_not_of('/');
        if (b == std::string::npos) return fail(error, kCatalogueFormat);
        clean = clean.substr(b, clean.find_last_not_of('/') - b + 1);
        if (checkDepth(clean, false) == PathCheck::Refused) return fail(error, kCatalogueFormat);
        read.push_back(CatalogueEntry{std::move(clean), size, checksum});
    }
    return 0;
}

int lk_cidsync_catalog(const std::string& path, const std::vector<std::string>& productIds,
                       EntrySet& entries, std::vector<std::string>* folders, int& error) {
    std::string bytes;
    int code = readCatalogueBytes(path, bytes);
    if (code >= 0) return fail(error, code);
    return parseCatalogue(bytes, productIds, entries, folders, error);
}

bool lk_cidsync_compare(const EntrySet& fresh, const EntrySet& old, EntrySet& same,
                        EntrySet& changed) {
    // Both sets are in entry order: one walk through each finds every match.
    bool anyChanged = false;
    auto o = old.begin();
    for (const auto& e : fresh) {
        while (o != old.end() && lk_cidsync_comparision(*o, e) < 0) ++o;
        if (o != old.end() && lk_cidsync_comparision(*o, e) == 0) {
            same.insert(e);
        } else {
            changed.insert(e);
            anyChanged = true;
        }
    }
    return !anyChanged && fresh.size() == old.size();
}

void parseRestartIndex(std::string_view bytes, EntrySet& entries) {
    RestartReader reader(entries);
    reader.feed(bytes);
}

int lk_cidsync_restart(const std::string& path, EntrySet& entries) {
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return 1;
    RestartReader reader(entries);
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0 || !reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n))))
            return 0;
    }
}

int lk_cidsync_write(const std::string& path, const CatalogueEntry& entry,
                     std::optional<Fatal>& fatal) {
    char line[kMaxRestartLine];
    int n = snprintf(line, sizeof line, "%.1023s,%lu,%lu\n", entry.path.c_str(),
                     static_cast<unsigned long>(entry.checksum),
                     static_cast<unsigned long>(entry.size));
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        fatal = Fatal{kExitRestartIndex, "lk_cidsync_write snprintf failed"};
        return 1;
    }
    // The mode is given to the new file itself: the umask is the whole process's,
    // and the worker is not the only thread.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    foundation::UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, kIndexMode));
    if (fd) {
        if (::fchmod(fd.get(), kIndexMode) != 0) return 1;
    } else if (errno == EEXIST) {
        fd.reset(::open(path.c_str(), flags));
    }
    if (!fd) return 1;
    ssize_t written = ::write(fd.get(), line, static_cast<size_t>(n));
    return written == n ? 0 : 1;
}

}  // namespace autoupdate
