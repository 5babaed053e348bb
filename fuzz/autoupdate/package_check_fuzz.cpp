// The checks of an update folder that follow its manifest's signature: the manifest's
// paths as paths below the folder, the folder's entries, and the listed files'
// digests. A server chooses both the paths and the files. The input's lines build a
// folder and a file list:
//   "F path<TAB>content"  a regular file (its folders made on the way)
//   "D path"              a folder
//   "L path<TAB>target"   a symbolic link
//   "P path"              a FIFO
//   "M path<TAB>digest"   a file list entry, as published ("\" separators); the
//                         digest "=" stands for the SHA-1 of the file it names
// Paths that would leave the folder are not made.
//
// Besides "no crash", each answer is checked against an independent reckoning:
// - a published path is taken exactly when it has no empty, "." or ".." part and
//   does not start with a separator, and then it is the path with "/" separators;
// - the folder's entries are read exactly when it holds nothing but files and
//   folders no deeper than kMaxFolderDepth, and then they are what was made;
// - a listed file matches exactly when it was made as a file with that SHA-1, and
//   all match exactly when each does.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "autoupdate/base/Folder.h"
#include "autoupdate/verify/VerificationTool.h"
#include "common/ScratchDir.h"
#include "foundation/core/UniqueFd.h"

namespace vt = VerificationTool;

namespace {

constexpr size_t kMaxLines = 64;

std::string sha1Hex(std::string_view bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The parts of a "/" path, or nothing when one of them is empty, "." or "..".
std::optional<std::vector<std::string>> partsOf(std::string_view path) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t end = path.find('/', at);
        std::string_view p = path.substr(at, end == std::string_view::npos ? end : end - at);
        if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string_view::npos)
            return std::nullopt;
        parts.emplace_back(p);
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

struct Tree {
    std::string top;
    std::set<std::string> files, folders;
    std::map<std::string, std::string> contents;
    bool special = false;  // a link or a FIFO was made
    int deepest = 0;       // folders above the deepest entry, counted from the top

    // Makes the folders above `parts`' last; false when one cannot be made.
    bool folderOf(const std::vector<std::string>& parts) {
        std::string rel;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            rel += (i ? "/" : "") + parts[i];
            if (!makeFolder(rel, static_cast<int>(i) + 1)) return false;
        }
        return true;
    }
    bool makeFolder(const std::string& rel, int depth) {
        if (folders.count(rel)) return true;
        if (::mkdir((top + "/" + rel).c_str(), 0755) != 0) return false;
        folders.insert(rel);
        deepest = std::max(deepest, depth);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = fuzz::makeScratchDir("package");
    Tree t;
    t.top = base + "/update";
    std::error_code ec;
    std::filesystem::remove_all(t.top, ec);
    if (::mkdir(t.top.c_str(), 0755) != 0) abort();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, std::string>> listed;  // published path, digest
    for (size_t n = 0; n < kMaxLines && !input.empty(); ++n) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? "" : input.substr(end + 1);
        if (line.size() < 2 || line[1] != ' ') continue;
        std::string_view rest = line.substr(2);
        size_t tab = rest.find('\t');
        std::string path(rest.substr(0, tab));
        std::string_view extra = tab == std::string_view::npos ? "" : rest.substr(tab + 1);
        if (line[0] == 'M') {
            // Only what the file list's parser lets through: printable ASCII.
            bool printable = true;
            for (char c : path) printable &= c >= 0x20 && c < 0x7f;
            if (printable) listed.emplace_back(path, std::string(extra));
            continue;
        }
        auto parts = partsOf(path);
        if (!parts || !t.folderOf(*parts)) continue;
        std::string full = t.top + "/" + path;
        int depth = static_cast<int>(parts->size()) - 1;
        switch (line[0]) {
            case 'F': {
                if (t.files.count(path) || t.folders.count(path)) break;
                // A name the file system refuses (too long, say) is not made.
                foundation::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                if (!fd) break;
                if (::write(fd.get(), extra.data(), extra.size()) !=
                    static_cast<ssize_t>(extra.size()))
                    abort();
                t.files.insert(path);
                t.contents[path] = std::string(extra);
                t.deepest = std::max(t.deepest, depth);
                break;
            }
            case 'D':
                if (!t.files.count(path)) t.makeFolder(path, depth + 1);
                break;
            case 'L':
            case 'P':
                if (t.files.count(path) || t.folders.count(path)) break;
                if ((line[0] == 'L' ? ::symlink(std::string(extra).c_str(), full.c_str())
                                    : ::mkfifo(full.c_str(), 0644)) == 0) {
                    t.special = true;
                    t.files.insert(path);  // taken: nothing else is made there
                }
                break;
            default:
                break;
        }
    }

    // The published paths.
    std::vector<vt::file_info> infos;
    for (const auto& [published, digest] : listed) {
        std::string slashes = published;
        for (char& c : slashes)
            if (c == '\\') c = '/';
        bool safe = !slashes.empty() && partsOf(slashes).has_value();
        std::string local;
        bool taken = vt::localPath(published, local);
        if (taken != safe || (taken && local != slashes)) {
            std::fprintf(stderr, "published path %s %s\n", published.c_str(),
                         taken ? "taken wrongly" : "refused wrongly");
            abort();
        }
        if (!taken) continue;
        vt::file_info f;
        f.path = local;
        auto it = t.contents.find(local);
        f.sha1 = digest == "=" && it != t.contents.end() ? sha1Hex(it->second) : digest;
        infos.push_back(std::move(f));
    }

    // The folder's entries.
    std::unordered_set<std::string> files, folders;
    foundation::UniqueFd top(::open(t.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool read = vt::collectEntries(top.get(), "", 0, files, folders);
    bool readable = !t.special && t.deepest <= autoupdate::kMaxFolderDepth;
    if (read != readable) {
        std::fprintf(stderr, "a folder %s\n", read ? "read that holds more" : "refused wrongly");
        abort();
    }
    if (!read) return 0;  // the daemon goes no further
    if (std::set<std::string>(files.begin(), files.end()) != t.files ||
        std::set<std::string>(folders.begin(), folders.end()) != t.folders) {
        std::fprintf(stderr, "a folder's entries misread\n");
        abort();
    }

    // The digests, as the daemon checks them once the entries were read.
    bool all = true;
    for (const auto& f : infos) {
        auto it = t.contents.find(f.path);
        bool matches = it != t.contents.end() && sha1Hex(it->second) == f.sha1;
        all &= matches;
        if ((f.verify_file(t.top + "/") == vt::kDigestMatches) != matches) {
            std::fprintf(stderr, "the digest of %s misjudged\n", f.path.c_str());
            abort();
        }
    }
    if (vt::allDigestsMatch(infos, t.top + "/") != all) {
        std::fprintf(stderr, "the digests misjudged together\n");
        abort();
    }
    return 0;
}
