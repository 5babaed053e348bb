/*
 * Decides whether an update folder may be installed by comparing it with a signed list of its
 * files. lk_verify_package opens the manifest through `verify`, which splits the bytes into body,
 * signature and certificates, checks the signature and the path to the root, and only then reads
 * the body as file entries. It then collects what really lies in the folder and strikes out each
 * listed path; a leftover, a missing file or a differing digest refuses the update. The file list
 * can be iterated only after a successful open. lk_listed_package_info reuses the parsers alone,
 * without any signature check.
 */
#include "autoupdate/verify/VerificationTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "autoupdate/base/Folder.h"
#include "autoupdate/verify/VerificationToolCrypto.h"
#include "autoupdate/verify/VerifyExceptions.h"
#include "foundation/core/Base64.h"
#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Sha1.h"

namespace VerificationTool {

using foundation::UniqueFd;
using namespace verify_exceptions;

namespace {

// Begins with the line break that ends the body's last line, so the marker matches only at the
// start of a line. parse_manifest puts that break back.
constexpr std::string_view kSignatureStart = "\n-----BEGIN SIGNATURE-----\n";
constexpr std::string_view kSignatureEnd = "-----END SIGNATURE-----\n";
constexpr std::string_view kCertificateStart = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----\n";
constexpr size_t kReadChunk = 64 * 1024;

// Reading position in a manifest; nothing is ever read past its end.
struct Cursor {
    // A view: the parsed bytes must outlive the cursor.
    std::string_view in;
    size_t at = 0;
    bool eof() const { return at >= in.size(); }
    // The cast keeps bytes from 128 up positive, so byte 0xFF cannot be mistaken for the -1 that
    // means the end.
    int peek() const { return eof() ? -1 : static_cast<unsigned char>(in[at]); }
};

// Excluding the double quote is what lets a file line find the end of its path. Both slashes and
// dots pass, so "..\x" is accepted here and refused by localPath.
bool char_class_file(int c) {
    if (c < 32 || c > 126) return false;
    switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
            return false;
        default:
            return true;
    }
}
// Lower case only, as verify_file compares the digest as text with the lower-case output of hex().
bool char_class_hex(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
// "=" is left out because padding may only close a block; _Match_base64 reads it separately.
bool char_class_base64(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
bool char_literal_eq(int c) {
    return c == '=';
}

// A run of characters the class accepts, `minimum` to `maximum` long; a run longer
// than `maximum` fails.
bool _Match(Cursor& cur, bool (*accepts)(int), std::string& out, size_t minimum, size_t maximum) {
    // The cursor is not put back on failure, so a caller has to give up then. With a maximum of 2,
    // "===" fails at the third character with two already passed.
    size_t start = cur.at;
    while (!cur.eof() && accepts(cur.peek())) {
        if (cur.at - start == maximum) return false;
        ++cur.at;
    }
    size_t n = cur.at - start;
    // Appends, so the caller hands in an empty string unless it wants the run added to earlier
    // text.
    out.append(cur.in.substr(start, n));
    return n >= minimum;
}

bool _Literal(Cursor& cur, std::string_view text) {
    // substr shortens at the end of the input, so a cut-off literal compares unequal. Nothing is
    // consumed on a mismatch.
    if (cur.in.substr(cur.at, text.size()) != text) return false;
    cur.at += text.size();
    return true;
}

// Everything up to `delimiter`, which is consumed.
bool _Get_upto(Cursor& cur, std::string_view delimiter, std::string& out) {
    size_t found = cur.in.find(delimiter, cur.at);
    if (found == std::string_view::npos) return false;
    out.assign(cur.in.substr(cur.at, found - cur.at));
    cur.at = found + delimiter.size();
    return true;
}

// One base64 block, kept with its line breaks.
bool _Match_base64(Cursor& cur, std::string& out) {
    size_t start = cur.at;
    size_t lines = 0;
    for (;;) {
        std::string run;
        if (!_Match(cur, char_class_base64, run, 0, kMaxBase64LineChars)) return false;
        // A line without base64 characters ends an unpadded block, and the cursor then stands on
        // the following marker. With no line before it the block is empty and fails.
        if (run.empty()) {
            if (lines == 0) return false;
            break;
        }
        ++lines;
        if (cur.peek() == '\n') {
            ++cur.at;
            continue;
        }
        std::string pad;
        // Reached when a run is not followed by a line break: it must then be padding, and a
        // padded line is the last. "QUJD\nRA==\n" is one full line, then "RA", "==" and the break;
        // "RA" at the end of the input fails.
        if (!_Match(cur, char_literal_eq, pad, 1, 2) || cur.peek() != '\n') return false;
        ++cur.at;
        break;
    }
    out.assign(cur.in.substr(start, cur.at - start));
    return true;
}

bool readCertificate(Cursor& cur, std::string& pem) {
    std::string block;
    if (!_Literal(cur, kCertificateStart) || !_Match_base64(cur, block) ||
        !_Literal(cur, kCertificateEnd))
        return false;
    // Rebuilds exactly the text just consumed, so X509_decode is given a single certificate and
    // nothing around it.
    pem = std::string(kCertificateStart) + block + std::string(kCertificateEnd);
    return true;
}

// Twenty digits are enough for the largest 64-bit value, 18446744073709551615. A larger number of
// the same length, such as 99999999999999999999, makes stoul throw, which counts as a parse
// failure.
bool readUnsigned(Cursor& cur, unsigned long& value) {
    std::string digits;
    if (!_Match(
            cur, [](int c) { return c >= '0' && c <= '9'; }, digits, 1, 20))
        return false;
    try {
        size_t used = 0;
        value = std::stoul(digits, &used);
        return used == digits.size();
    } catch (const std::exception&) {
        return false;
    }
}

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Owns the decoded chain certificates.
class CertListFreer {
  public:
    // verify_all can throw halfway through the chain; this frees the certificates decoded until
    // then.
    ~CertListFreer() {
        for (X509* c : certs) X509_free(c);
    }
    std::vector<X509*> certs;
};

bool readWholeFile(const std::string& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    // Asked of the open descriptor, so type and size belong to the very file that is read below.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) return false;
    out.clear();
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        // Checked again because the file may grow after fstat reported its size.
        if (out.size() > kMaxManifestBytes) return false;
    }
}

}  // namespace

bool parse_manifest(std::string_view bytes, digest_file_buffer& out) {
    Cursor cur{bytes};
    std::string body, signature, signer;
    std::vector<std::string> chain;
    if (!_Get_upto(cur, kSignatureStart, body)) return false;
    if (!_Match_base64(cur, signature) || !_Literal(cur, kSignatureEnd)) return false;
    if (signature.empty()) throw ve_badsig();
    if (!readCertificate(cur, signer)) return false;
    // A dash can only start another chain certificate; whatever else follows the signer must be
    // the end of the input, so no unparsed bytes trail the manifest.
    while (cur.peek() == '-') {
        std::string pem;
        if (!readCertificate(cur, pem)) return false;
        chain.push_back(std::move(pem));
    }
    if (!cur.eof()) return false;
    // Restores the break the marker took. The signature covers it, and parse_file_lines needs it
    // to accept the last file line.
    out.body = body + "\n";
    out.signature = std::move(signature);
    out.signer = std::move(signer);
    out.chain = std::move(chain);
    return true;
}

// `out` is replaced only when every line has parsed. A blank line is a bad line, since it starts
// with neither "#" nor a quote.
bool parse_file_lines(std::string_view body, std::vector<file_info>& out) {
    Cursor cur{body};
    std::vector<file_info> files;
    while (!cur.eof()) {
        if (cur.peek() == '#') {
            size_t nl = body.find('\n', cur.at);
            cur.at = nl == std::string_view::npos ? body.size() : nl + 1;
            continue;
        }
        file_info f;
        // Passing body.size() as the maximum means no limit of its own. An empty path or digest
        // parses: localPath refuses the first, and the second never equals the 40 hex digits
        // verify_file computes.
        if (!_Literal(cur, "\"") || !_Match(cur, char_class_file, f.path, 0, body.size()) ||
            !_Literal(cur, "\" ") || !readUnsigned(cur, f.size) || !_Literal(cur, " ") ||
            !_Match(cur, char_class_hex, f.sha1, 0, body.size()) || !_Literal(cur, "\n"))
            return false;
        files.push_back(std::move(f));
    }
    out = std::move(files);
    return true;
}

bool digest_buffer_checker::verify_all(const std::string& rootCertificate,
                                       const std::string& revocationList) const {
    namespace vc = VerificationToolCrypto;
    std::unique_ptr<X509, X509Free> signer(vc::X509_decode(manifest.signer));
    if (!signer) throw ve_crypt("Decoding certificate");
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(signer.get()));
    if (!key) throw ve_crypt("Getting public key from certificate");
    // Throws on a mismatch, so the result need not be read. This shows only that the signer's key
    // signed the body; the path check below ties that signer to the root.
    vc::verify_signature(manifest.body, foundation::base64Decode(manifest.signature), key.get());
    CertListFreer chain;
    for (const auto& pem : manifest.chain) {
        X509* c = vc::X509_decode(pem);
        if (!c) throw ve_crypt("Decoding certificate in chain");
        chain.certs.push_back(c);
    }
    // Either returns true or throws; a rejected certificate does not come back as false.
    return vc::verify_certificate_path(signer.get(), rootCertificate, chain.certs, revocationList);
}

void verify::open(const std::string& manifestPath, const std::string& rootCertificatePath,
                  const std::string& revocationListPath) {
    // Problems collect in a shared tracker whose names go into ve_badcert, so those of an earlier
    // run must not remain.
    CertificateTracker::instance().Clear();
    // Tested first so that an unreadable root is reported with its path, not as a general OpenSSL
    // failure later.
    if (access(rootCertificatePath.c_str(), R_OK) != 0)
        throw ve_file(kOpenFailed, rootCertificatePath);
    // The revocation list is only required to be there; see verify_certificate_path.
    if (!revocationListPath.empty() && access(revocationListPath.c_str(), R_OK) != 0)
        throw ve_file(kOpenFailed, revocationListPath);
    std::string bytes;
    if (!readWholeFile(manifestPath, bytes)) {
        state_ = kStateOpenFailed;
        throw ve_file(kOpenFailed, manifestPath);
    }
    if (override_limit != 0) limit = override_limit;
    digest_file_buffer parts;
    if (!parse_manifest(bytes, parts)) {
        state_ = kStateBadStructure;
        throw ve_file(kBadStructure, manifestPath);
    }
    // Runs before the file lines are parsed, so the list is built only from a body whose signature
    // held.
    digest_buffer_checker{parts}.verify_all(rootCertificatePath, revocationListPath);
    std::vector<file_info> files;
    if (!parse_file_lines(parts.body, files)) {
        state_ = kStateBadFileList;
        throw ve_file(kBadFileList, manifestPath);
    }
    // The members change only after every check has passed, so a failed open leaves no half-filled
    // list behind.
    parts_ = std::move(parts);
    files_ = std::move(files);
    state_ = kStateValid;
}

void verify::require_valid() const {
    if (state_ != kStateValid)
        throw std::logic_error(
            "VersionTool::version, method called when version file is not valid");
}

// The iterators point into this object and must not outlive it.
std::vector<file_info>::const_iterator verify::files_begin() const {
    require_valid();
    return files_.begin();
}

std::vector<file_info>::const_iterator verify::files_end() const {
    require_valid();
    return files_.end();
}

// `folder` must end with a separator, as the path is appended directly, and `path` must already be
// in the form localPath gives.
int file_info::verify_file(const std::string& folder) const {
    UniqueFd fd(::open((folder + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return kFileUnreadable;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kFileUnreadable;
    SHA1Context ctx;
    SHA1Init(&ctx);
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kFileUnreadable;
        if (n == 0) break;
        // The cast loses nothing, since n is at most kReadChunk.
        SHA1Update(&ctx, buf.get(), static_cast<uint32_t>(n));
    }
    unsigned char digest[SHA1_DIGEST_BYTES];
    SHA1Final(&ctx, digest);
    return VerificationToolCrypto::hex(digest, sizeof digest) == sha1 ? kDigestMatches
                                                                      : kDigestDiffers;
}

// Published paths use "\"; a path that could leave the update folder is refused.
bool localPath(const std::string& published, std::string& out) {
    out = published;
    for (char& c : out)
        if (c == '\\') c = '/';
    // Backslashes are converted first, so "\a" is caught as absolute too. `out` is already
    // overwritten when the answer is false.
    if (out.empty() || out.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t end = out.find('/', start);
        std::string_view part(out.data() + start,
                              (end == std::string::npos ? out.size() : end) - start);
        // "Contents\Packages\a" passes as "Contents/Packages/a"; "a\..\b", "a//b" and "a/" are
        // refused, the last for its empty final part.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Collects the regular files and the folders below `dir` as paths relative to the
// top; false when anything else than regular files and folders (links, FIFOs,
// devices) is there, or the tree is deeper than kMaxFolderDepth.
bool collectEntries(int dir, const std::string& prefix, int depth,
                    std::unordered_set<std::string>& files,
                    std::unordered_set<std::string>& folders) {
    if (depth > autoupdate::kMaxFolderDepth) return false;
    // closedir closes the descriptor it was given, while `dir` stays the caller's and is still
    // needed by fstatat and openat. The duplicate shares its read position, so `dir` must be
    // freshly opened.
    int own = dup(dir);
    if (own < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(own), closedir);
    if (!d) {
        // A failed fdopendir has not taken the descriptor over.
        close(own);
        return false;
    }
    while (struct dirent* e = readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Does not follow links, so a link shows up as itself and falls into the refusing branch.
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        std::string rel = prefix + std::string(name);
        if (S_ISREG(st.st_mode)) {
            files.insert(rel);
        } else if (S_ISDIR(st.st_mode)) {
            foundation::UniqueFd sub(
                openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || !collectEntries(sub.get(), rel + "/", depth + 1, files, folders))
                return false;
            // Stored without a trailing slash, the form eraseFoldersOf looks up.
            folders.insert(std::move(rel));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace VerificationTool

namespace {

// Takes from `folders` every folder that `file` lies in.
void eraseFoldersOf(const std::string& file, std::unordered_set<std::string>& folders) {
    // "a/b/c.txt" removes "a" and "a/b". Folders already gone do no harm, so files may share them.
    for (size_t slash = file.find('/'); slash != std::string::npos;
         slash = file.find('/', slash + 1))
        folders.erase(file.substr(0, slash));
}

}  // namespace

namespace VerificationTool {

// The files' digests, on a few threads: an update is mostly its files' bytes, and
// each file is read and digested on its own. False once one is missing or differs
// (the others then stop).
bool allDigestsMatch(const std::vector<VerificationTool::file_info>& files,
                     const std::string& folder) {
    constexpr size_t kMaxThreads = 4;
    constexpr size_t kFilesPerThread = 16;
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        // The atomic counter hands each index to one thread only; a failure seen in `ok` stops the
        // others before their next file.
        for (size_t i; ok && (i = next++) < files.size();) {
            try {
                if (files[i].verify_file(folder) != VerificationTool::kDigestMatches) ok = false;
            } catch (const std::exception&) {
                // An exception leaving a thread's function would end the whole process, so it
                // counts as a mismatch.
                ok = false;
            }
        }
    };
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Each term is at least 1, so the subtraction cannot wrap. With 8 cores, 40 files give 40 / 16
    // + 1 = 3 threads, so 2 helpers beside the caller; 10 files give none.
    size_t helpers = std::min({cores, kMaxThreads, files.size() / kFilesPerThread + 1}) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: this one does the rest.
    }
    // The calling thread works too, so all files are covered even if no helper could start.
    work();
    // The helpers use this function's locals by reference, so they must end before it returns.
    for (auto& t : threads) t.join();
    return ok;
}

}  // namespace VerificationTool

std::optional<std::string> lk_listed_package_info(const std::string& folder) {
    using namespace VerificationTool;
    try {
        std::string bytes;
        digest_file_buffer parts;
        std::vector<file_info> files;
        if (!readWholeFile(folder + DIR_SEP + MANIFEST_FILE, bytes) ||
            !parse_manifest(bytes, parts) || !parse_file_lines(parts.body, files))
            return std::nullopt;
        for (const auto& f : files) {
            std::string local;
            // A path localPath refuses is skipped here, whereas lk_verify_package rejects the
            // whole folder for it.
            if (localPath(f.path, local) && local.find(kPackageInfoMarker) != std::string::npos)
                return local;
        }
    } catch (const verify_exceptions::ve_base&) {
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool lk_verify_package(const std::string& folder, const std::string& certificateFolder,
                       std::string_view catalogueName) {
    using namespace VerificationTool;
    const std::string folderText = folder + DIR_SEP;
    const std::string certText = certificateFolder + DIR_SEP;
    try {
        verify manifest;
        manifest.open(folderText + MANIFEST_FILE, certText + ROOTCA_CERT_FILE, certText + CRL_FILE);

        std::unordered_set<std::string> present, folders;
        // O_NOFOLLOW makes the open fail when the update folder itself is a link.
        foundation::UniqueFd top(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top || !collectEntries(top.get(), "", 0, present, folders)) return false;
        // The manifest cannot list its own digest. Only the top-level name is struck out; a file
        // of that name in a subfolder still has to be listed.
        present.erase(MANIFEST_FILE);
        if (!catalogueName.empty()) present.erase(std::string(catalogueName));

        bool packageListed = false;
        std::vector<file_info> listed;
        for (auto it = manifest.files_begin(); it != manifest.files_end(); ++it) {
            file_info local = *it;
            if (!localPath(it->path, local.path)) return false;
            if (local.path.find(kPackageInfoMarker) != std::string::npos) packageListed = true;
            // A listed file that is absent goes unnoticed here and fails later in allDigestsMatch
            // as unreadable. The digests come last, so files are read only once the names agree.
            present.erase(local.path);
            eraseFoldersOf(local.path, folders);
            listed.push_back(std::move(local));
        }
        // Nothing may ride along that the manifest does not vouch for, not even an
        // empty folder (the deployer would make it, and a folder where a later update
        // puts a file breaks that update); a folder is vouched for by a listed file
        // inside it. And every listed file must be there and match: an update with a
        // file left out is not the one that was signed.
        return packageListed && present.empty() && folders.empty() &&
               allDigestsMatch(listed, folderText);
    } catch (const verify_exceptions::ve_base&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}
