// The signed manifest of an update folder and the check that an assembled update
// may be installed.
//
// Manifest layout (bytes, read whole; at most kMaxManifestBytes):
//   body       lines `"path" size digest\n` or `# comment\n`
//   "\n-----BEGIN SIGNATURE-----\n", base64 lines, "-----END SIGNATURE-----\n"
//   the signer's PEM certificate, then zero or more chain certificates, then EOF.
// The signature is RSA over SHA-1 of the body plus one "\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace VerificationTool {

inline constexpr const char* MANIFEST_FILE = "manifest.dat";
inline constexpr const char* ROOTCA_CERT_FILE = "ps_rootca.crt";
inline constexpr const char* CRL_FILE = "ps.crl";
inline constexpr const char* DIR_SEP = "/";
// Whatever the publisher writes, a manifest is small; a larger one is refused
// before it is read.
inline constexpr size_t kMaxManifestBytes = size_t{16} << 20;
inline constexpr size_t kMaxBase64LineChars = 79;

enum ManifestState : uint32_t {
    kStateNew = 1,
    kStateValid = 2,
    kStateOpenFailed = 3,
    kStateBadStructure = 4,
    kStateBadFileList = 8,
};

enum FileCheck : int { kDigestMatches = 0, kDigestDiffers = 1, kFileUnreadable = 2 };

struct file_info {
    std::string path;
    unsigned long size = 0;
    std::string sha1;
    // Compares the file at `folder` + path (never through a final link) with the
    // listed digest.
    int verify_file(const std::string& folder) const;
};

// The parts of a manifest, as the whole-manifest parser splits them.
struct digest_file_buffer {
    std::string body;  // with the line break the signature marker starts with
    std::string signature;
    std::string signer;
    std::vector<std::string> chain;
};

// Parses a whole manifest; false on any structural fault. Raises ve_badsig or
// ve_badcert when the signature or signer certificate is empty.
bool parse_manifest(std::string_view bytes, digest_file_buffer& out);
// Parses the body's file lines; false on a bad line (the list is then left empty).
bool parse_file_lines(std::string_view body, std::vector<file_info>& out);

struct digest_buffer_checker {
    const digest_file_buffer& manifest;
    bool verify_all(const std::string& rootCertificate, const std::string& revocationList) const;
};

// The checks of an update folder that follow its manifest's signature
// (lk_verify_package), each on its own.
//
// `published` (a manifest path, "\" or "/" separated) as a path below the update
// folder, in `out`; false for one that could leave it (empty, absolute, or with an
// empty, "." or ".." part).
bool localPath(const std::string& published, std::string& out);
// Collects the regular files and the folders below the open folder `dir` as paths
// relative to the top (each after `prefix`); false when anything else than regular
// files and folders (links, FIFOs, devices) is there, or the tree is deeper than
// kMaxFolderDepth (`depth` counts the folders above `dir`).
bool collectEntries(int dir, const std::string& prefix, int depth,
                    std::unordered_set<std::string>& files,
                    std::unordered_set<std::string>& folders);
// Whether every file of `files` lies at `folder` + its path with its listed digest.
bool allDigestsMatch(const std::vector<file_info>& files, const std::string& folder);

class verify {
  public:
    uint32_t limit = 0x20000;
    uint32_t override_limit = 0;

    // Reads, parses and checks the manifest: signature, chain, file lines. Raises
    // the exceptions of VerifyExceptions.h; afterwards the state is kStateValid.
    void open(const std::string& manifestPath, const std::string& rootCertificatePath,
              const std::string& revocationListPath);
    void require_valid() const;
    std::vector<file_info>::const_iterator files_begin() const;
    std::vector<file_info>::const_iterator files_end() const;
    uint32_t state() const { return state_; }
    const digest_file_buffer& parts() const { return parts_; }

  private:
    digest_file_buffer parts_;
    std::vector<file_info> files_;
    uint32_t state_ = kStateNew;
};

}  // namespace VerificationTool

// What the manifest's entry for the installer package's Info.plist holds somewhere
// in its path ("/" separators).
inline constexpr const char* kPackageInfoMarker =
    "Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist";

// The installer package's Info.plist in the update folder `folder`, as a path below
// it: the first path of the manifest's file list that holds kPackageInfoMarker, the
// entry lk_verify_package requires. Reads the file list only, without checking
// signature or digests (the caller verified the folder); nullopt when the manifest
// cannot be read or parsed or lists no such path.
std::optional<std::string> lk_listed_package_info(const std::string& folder);

// True when the update folder's manifest is signed by a chain to the root
// certificate in `certificateFolder`, lists the installer package's Info.plist, and
// the folder holds exactly the listed files with their digests (besides the
// manifest and the catalogue named `catalogueName`), nothing but regular files and
// the folders those files lie in. Every failure answers false.
bool lk_verify_package(const std::string& folder, const std::string& certificateFolder,
                       std::string_view catalogueName = {});
