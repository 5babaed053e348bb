/*
 * Loads a virus-data directory into one VirusData and reads the start-up answers kept beside it.
 * loadVirusData works in a fixed order: container, manifest, integrity decisions, signature files,
 * then the matcher over the collected patterns. A negative status ends the load early, while the
 * success codes for incomplete or old data let it finish. The allowPartial flag turns missing
 * parts and bad checksums from errors into such codes. Records gathered before an early return
 * stay in the result.
 */
#include "tesk/VirusData.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Sha1.h"
#include "tesk/tesk_interface.h"

namespace tesk {

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a name shorter
// than the tail.
bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A month or day of 0 counts as the first, so a date with only a year is read as 1 January. The
// comparison is strict: exactly 183 days is not yet old, one second more is. A date in the future
// gives a negative age and is not old.
bool isOld(const SYSTEMTIME& d) {
    struct tm t {};
    t.tm_year = d.wYear - 1900;
    t.tm_mon = d.wMonth ? d.wMonth - 1 : 0;
    t.tm_mday = d.wDay ? d.wDay : 1;
    time_t when = timegm(&t);
    return when != static_cast<time_t>(-1) &&
           time(nullptr) - when > static_cast<time_t>(kOldAfterDays) * 86400;
}

// Keeps only names dataFileType knows, the container among them. A directory that cannot be opened
// gives an empty list. Sorting makes the load order follow the names and not the order readdir
// returns them in.
std::vector<std::string> listDataFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (dataFileType(n) != ZELMOR_TYPE_UNKNOWN && names.size() < kMaxDataFiles)
            names.emplace_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Compares the manifest with the directory: fills the integrity report and says
// which listed files are missing or damaged, and whether an unlisted one is there.
struct ManifestCheck {
    bool partMissing = false;
    bool checksumBad = false;
    bool unlisted = false;
    // Bare file names as the manifest lists them, so that loadVirusData can look up directory
    // entries in it directly.
    std::vector<std::string> damaged;
};

ManifestCheck checkManifest(VirusData& v, const std::vector<std::string>& present) {
    ManifestCheck mc;
    for (auto& [name, want] : v.manifest.files) {
        // Starts with the manifest's digest, which a missing file keeps in its report; a file that
        // could be read has it replaced by the digest computed from its content.
        IntegrityRecord r{name, want, ZELMOR_INTEGRITY_STATUS_OK};
        Digest got{};
        if (!digestFile(v.directory + name, got)) {
            r.state = ZELMOR_INTEGRITY_STATUS_MISSING;
            mc.partMissing = true;
        } else {
            r.digest = got;
            if (got != want) {
                r.state = ZELMOR_INTEGRITY_STATUS_CHECKSUM_MISMATCH;
                mc.checksumBad = true;
                mc.damaged.push_back(name);
            }
        }
        v.integrity.push_back(std::move(r));
    }
    // The other direction: files in the directory that the manifest does not name. The container
    // is in this list too, so a manifest that omits it also sets unlisted.
    for (const std::string& n : present) {
        bool listed = std::any_of(v.manifest.files.begin(), v.manifest.files.end(),
                                  [&](auto& f) { return f.first == n; });
        if (listed) continue;
        IntegrityRecord r{n, {}, ZELMOR_INTEGRITY_STATUS_NOT_IN_MANIFEST};
        // The result can be ignored: digestFile writes its output only on success, so an
        // unreadable file is reported with a zero digest.
        digestFile(v.directory + n, r.digest);
        v.integrity.push_back(std::move(r));
        mc.unlisted = true;
    }
    return mc;
}

}  // namespace

// The container is matched by its whole name, the others by a case-sensitive ending. listDataFiles
// relies on this answer, so a new kind of data file is not picked up until it is known here.
S32 dataFileType(std::string_view name) {
    if (name == kContainerName) return ZELMOR_TYPE_MAIN_VIRUS_DATA;
    if (endsWith(name, ".ide")) return ZELMOR_TYPE_IDE;
    if (endsWith(name, ".upd")) return ZELMOR_TYPE_UPD;
    if (endsWith(name, ".vdl")) return ZELMOR_TYPE_VDL;
    return ZELMOR_TYPE_UNKNOWN;
}

bool digestFile(const std::string& path, Digest& out) {
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    SHA1Context ctx;
    SHA1Init(&ctx);
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A read interrupted by a signal is repeated; other read errors give up with out
        // untouched.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        SHA1Update(&ctx, buf, static_cast<uint32_t>(n));
    }
    SHA1Final(&ctx, out.data());
    return true;
}

// The first line must be exactly "ZMANIFEST 1"; "ZMANIFEST 2" is answered as a version error, a
// different start as a format error. After a failure out may hold the lines read so far, so
// callers have to go by the return code.
HRESULT parseManifest(std::string_view text, Manifest& out) {
    out = Manifest{};
    std::vector<std::string_view> lines = recordLines(text);
    if (lines.empty() || lines[0].substr(0, 10) != "ZMANIFEST ")
        return ZELMOR_TESK_E_MANIFEST_FORMAT;
    if (lines[0] != "ZMANIFEST 1") return ZELMOR_TESK_E_MANIFEST_VERSION;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (l.substr(0, 8) == "version ") {
            std::string_view v = l.substr(8);
            // A second version line is refused, since the first has already filled out.version.
            if (v.empty() || v.size() > 39 || !out.version.empty())
                return ZELMOR_TESK_E_MANIFEST_FORMAT;
            out.version = std::string(v);
            continue;
        }
        // A file line is 40 hex digits, a space and a name of at least one character, hence 42 as
        // the shortest length and the name from offset 41.
        if (l.size() < 42 || l[40] != ' ') return ZELMOR_TESK_E_MANIFEST_FORMAT;
        std::string raw;
        if (!hexToBytes(l.substr(0, 40), raw)) return ZELMOR_TESK_E_MANIFEST_FORMAT;
        std::string_view name = l.substr(41);
        // Plain names within the directory only.
        if (name.size() > 255 || name.find('/') != std::string_view::npos || name == "." ||
            name == "..")
            return ZELMOR_TESK_E_MANIFEST_FORMAT;
        if (out.files.size() >= kMaxDataFiles) return ZELMOR_TESK_E_MANIFEST_FORMAT;
        Digest d{};
        // Exactly fills the digest: the 40 digits checked above decode to 20 bytes.
        std::copy(raw.begin(), raw.end(), d.begin());
        out.files.emplace_back(std::string(name), d);
    }
    return 0;
}

std::unique_ptr<VirusData> loadVirusData(const std::string& directory, bool allowPartial,
                                         bool integrityChecking) {
    auto v = std::make_unique<VirusData>();
    v->directory = directory;
    if (!v->directory.empty() && v->directory.back() != '/') v->directory += '/';

    std::string bytes;
    // Without a readable, well-formed container nothing else is looked at, and the result carries
    // no file records.
    v->haveContainer = readSmallFile(v->directory + kContainerName, kMaxContainerBytes, bytes) &&
                       parseContainer(bytes, v->container);
    if (!v->haveContainer) {
        v->status = ZELMOR_TESK_E_MAIN_DATA_MISSING;
        return v;
    }

    std::vector<std::string> present = listDataFiles(v->directory);
    std::string text;
    if (readSmallFile(v->directory + kManifestName, kMaxManifestBytes, text)) {
        v->manifestStatus = parseManifest(text, v->manifest);
        v->haveManifest = v->manifestStatus == 0;
    } else {
        // Without a manifest nothing can be checked; that only matters when checking.
        v->manifestStatus = integrityChecking ? ZELMOR_TESK_E_PART_MISSING : 0;
    }
    // A malformed manifest ends the load only when checking; otherwise haveManifest is false and
    // the load goes on without one.
    if (integrityChecking && v->manifestStatus < 0) {
        v->status = v->manifestStatus;
        return v;
    }
    ManifestCheck mc;
    if (v->haveManifest) mc = checkManifest(*v, present);
    HRESULT status = 0;
    // Applies even with integrity checking off: a file named by a readable manifest has to be
    // there.
    if (mc.partMissing) {
        if (!allowPartial) {
            v->status = ZELMOR_TESK_E_PART_MISSING;
            return v;
        }
        status = ZELMOR_TESK_S_PART_MISSING;
    }
    // Unlike a missing or damaged part, an unlisted file is refused even when allowPartial is set.
    if (integrityChecking && mc.unlisted) {
        v->status = ZELMOR_TESK_E_UNRECOGNISED_PART;
        return v;
    }
    if (integrityChecking && mc.checksumBad) {
        if (!allowPartial) {
            v->status = ZELMOR_TESK_E_CHECKSUM;
            return v;
        }
        // A missing part outranks a bad checksum, so an earlier code is kept.
        if (status == 0) status = ZELMOR_TESK_S_CHECKSUM;
    }

    // The container's own record, then every signature file.
    v->files.push_back({v->directory + kContainerName, ZELMOR_IDE_VDL_SUCCESS, v->container.date,
                        ZELMOR_TYPE_MAIN_VIRUS_DATA});
    bool old = false;
    bool unloadable = false;  // a signature file that is there but could not be used
    size_t patternBytes = 0;
    for (const std::string& n : present) {
        S32 type = dataFileType(n);
        if (type == ZELMOR_TYPE_MAIN_VIRUS_DATA) continue;
        // Starts as failed, so a file that is skipped, unreadable or unparsable keeps that state
        // without further code.
        DataFileRecord rec{v->directory + n, ZELMOR_IDE_VDL_FAILED, {}, type};
        TESKplatGetSystemTimeOnFile(rec.name.c_str(), &rec.date);
        bool damaged = integrityChecking &&
                       std::find(mc.damaged.begin(), mc.damaged.end(), n) != mc.damaged.end();
        SignatureFile sf;
        std::string sigText;
        if (!damaged && readSmallFile(rec.name, kMaxSignatureFileBytes, sigText)) {
            ParseResult pr = parseSignatureText(sigText, sf);
            if (pr == ParseResult::InvalidVersion) {
                rec.state = ZELMOR_IDE_VDL_INVALID_VERSION;
            } else if (pr == ParseResult::Ok) {
                size_t bytes = 0;
                for (const Signature& sig : sf.signatures) bytes += sig.pattern.size();
                // The limit is on the running total over files. This file's bytes are added only
                // once it is accepted, so a smaller file later in the order can still fit.
                if (patternBytes + bytes >
                    kMaxTotalPatternBytes) {  // left out whole, as if damaged
                    unloadable = true;
                    v->files.push_back(std::move(rec));
                    continue;
                }
                patternBytes += bytes;
                // The date in the signature file replaces the one asked of the platform above, and
                // also decides whether the file is old.
                rec.date = sf.date;
                rec.state = isOld(sf.date) ? ZELMOR_IDE_VDL_OLD_WARNING : ZELMOR_IDE_VDL_SUCCESS;
                old = old || rec.state == ZELMOR_IDE_VDL_OLD_WARNING;
                for (Signature& s : sf.signatures) v->signatures.push_back(std::move(s));
            }
        }
        // A damaged file is left out here because the checksum decision above has already
        // accounted for it.
        unloadable = unloadable || (!damaged && rec.state == ZELMOR_IDE_VDL_FAILED);
        v->files.push_back(std::move(rec));
    }
    // Without a single signature every file would scan clean. That is no
    // incomplete data to go on with at the operator's insistence: the virus data
    // is missing, whatever was allowed. The records above stay, so that the host
    // can name the files that could not be used.
    if (v->signatures.empty()) {
        v->status = ZELMOR_TESK_E_MAIN_DATA_MISSING;
        return v;
    }
    // Detection that silently lacks a file's signatures would report infected
    // files as clean: an unusable file counts as a missing part.
    if (unloadable) {
        if (!allowPartial) {
            v->status = ZELMOR_TESK_E_PART_MISSING;
            return v;
        }
        if (status == 0 || status == ZELMOR_TESK_S_CHECKSUM) status = ZELMOR_TESK_S_PART_MISSING;
    }
    // Views into the signatures' own strings, taken only now that the vector has stopped growing:
    // a reallocation would move the strings and could leave views dangling. Pattern i belongs to
    // signature i.
    std::vector<std::string_view> patterns;
    patterns.reserve(v->signatures.size());
    for (const Signature& s : v->signatures) patterns.emplace_back(s.pattern);
    v->matcher.build(patterns);
    // Age is reported only when nothing worse was found, as there is room for one code.
    if (status == 0 && old) status = ZELMOR_TESK_S_DATA_OUT_OF_DATE;
    v->status = status;
    return v;
}

// A missing control file, an unparsable line or a code not accepted below leaves the defaults of
// 0.
EngineControl readEngineControl(const std::string& directory) {
    EngineControl c;
    std::string text;
    std::string dir = directory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (!readSmallFile(dir + kControlName, 4096, text)) return c;
    for (std::string_view l : recordLines(text)) {
        size_t sp = l.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view key = l.substr(0, sp), val = l.substr(sp + 1);
        // from_chars in base 16 does not take a "0x" prefix, so it is removed first.
        if (val.substr(0, 2) == "0x") val.remove_prefix(2);
        U32 code = 0;
        auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), code, 16);
        // The whole value must be a number that fits 32 bits: "80040215" passes, while trailing
        // characters or a ninth significant digit drop the line.
        if (ec != std::errc() || p != val.data() + val.size()) continue;
        HRESULT h = static_cast<HRESULT>(code);
        if (key == "classfactory" && h == ZELMOR_TESK_E_STUB) c.classFactory = h;
        if (key == "initialise" &&
            (h == ZELMOR_TESK_S_DATA_OUT_OF_DATE || h == ZELMOR_TESK_S_ON_ACCESS_ACTIVE ||
             h == ZELMOR_TESK_S_BAD_TEMP_DIR || h == ZELMOR_TESK_E_MAIN_DATA_MISSING))
            c.initialise = h;
    }
    return c;
}

}  // namespace tesk
