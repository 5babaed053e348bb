/*
 * Scans one file against the loaded signatures and, where archive reading is on, the members
 * unpacked from it. run and runDescriptor note where the file lies and announce it, scanOpenFile
 * checks it, and scanFd does the work: the bytes go through a Stream first, then, if their head
 * shows an archive, each member is streamed too or spooled to memory and handed to scanFd one
 * level deeper. Flow carries the host's answers back up: SkipObject ends one object, Stop the
 * whole call. The byte count and verdict are fields that are not reset, so a job serves one file.
 */
#include "tesk/ScanJob.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "foundation/core/UniqueFd.h"
#include "tesk/ArchiveLibrary.h"

namespace tesk {

namespace {

// The ISO mark lies deepest: 5 bytes at offset 32769 end at 32774. A new mark further in needs
// this raised, or members would be judged from too short a head.
constexpr size_t kHeadBytes = 32774;  // far enough for every signature below

enum class Kind { None, Zip, Gzip, Tar, Rar, Cmz, Cab, Ar, Rpm, Uue, Iso };

bool at(const unsigned char* h, size_t n, size_t off, const char* magic, size_t len) {
    // The length test comes first, so a head too short to hold the mark is simply no match and
    // nothing past n is read.
    return n >= off + len && memcmp(h + off, magic, len) == 0;
}

// Which reader an object needs, among those switched on.
Kind archiveKind(const ScanSettings& s, const unsigned char* h, size_t n) {
    // A format that is switched off is passed over, and an object that ends at None is scanned as
    // plain bytes but not opened. The second zip mark is the one an archive without members starts
    // with.
    if (s.zip && (at(h, n, 0, "PK\x03\x04", 4) || at(h, n, 0, "PK\x05\x06", 4))) return Kind::Zip;
    if (s.gzip && at(h, n, 0, "\x1f\x8b", 2)) return Kind::Gzip;
    if (s.cmz && at(h, n, 0, "\x1f\x9d", 2)) return Kind::Cmz;
    if (s.tar && at(h, n, 257, "ustar", 5)) return Kind::Tar;
    if (s.rar && at(h, n, 0, "Rar!\x1a\x07", 6)) return Kind::Rar;
    if (s.cab && at(h, n, 0, "MSCF", 4)) return Kind::Cab;
    if (s.ar && at(h, n, 0, "!<arch>\n", 8)) return Kind::Ar;
    if (s.rpm && at(h, n, 0, "\xed\xab\xee\xdb", 4)) return Kind::Rpm;
    if (s.uue && at(h, n, 0, "begin ", 6)) return Kind::Uue;
    if (s.iso && at(h, n, 32769, "CD001", 5)) return Kind::Iso;
    return Kind::None;
}

void enableReader(const ArchiveLibrary& la, struct archive* a, Kind k) {
    // Cases that return have a format reader of their own; those that break only undo a
    // compression layer and share the raw reader at the end.
    switch (k) {
        case Kind::Zip:
            la.support_format_zip(a);
            return;
        case Kind::Tar:
            la.support_format_tar(a);
            return;
        case Kind::Rar:
            la.support_format_rar(a);
            la.support_format_rar5(a);
            return;
        case Kind::Cab:
            la.support_format_cab(a);
            return;
        case Kind::Ar:
            la.support_format_ar(a);
            return;
        case Kind::Iso:
            la.support_format_iso9660(a);
            return;
        // Rpm needs both: the filter gets past the package's own headers, and the payload behind
        // them is a cpio archive.
        case Kind::Rpm:
            la.support_filter_rpm(a);
            la.support_format_cpio(a);
            return;
        case Kind::Gzip:
            la.support_filter_gzip(a);
            break;
        case Kind::Cmz:
            la.support_filter_compress(a);
            break;
        case Kind::Uue:
            la.support_filter_uu(a);
            break;
        case Kind::None:
            return;
    }
    // A compression layer is always one member holding everything it inflates
    // to. Letting the tar reader take the layer instead would hide whatever is
    // not inside a tar member (a block of zeros reads as an empty tar, bytes
    // after the tar's end are never seen); a layer that is a tar is opened as
    // its own archive once its bytes have been scanned as data.
    la.support_format_raw(a);
}

// Reads on until n bytes are in or the file ends, so a result below n means the end was reached. A
// failure gives -1 even if some bytes had arrived. pread neither uses nor moves the descriptor's
// position, so a spool just written is still read from its start.
ssize_t preadAll(int fd, unsigned char* buf, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// One read of a member's data, which libarchive hands out a block at a time;
// the first read is filled up to the head so that the member's own kind is read
// from all of it.
la_ssize_t readMember(const ArchiveLibrary& la, struct archive* a, unsigned char* buf, size_t size,
                      size_t atLeast) {
    size_t got = 0;
    // scanFd passes kHeadBytes for the first read and 1 afterwards. Its buffer is larger than
    // both, so there is room left whenever the loop goes round. An error drops what this call had
    // gathered.
    do {
        la_ssize_t n = la.read_data(a, buf + got, size - got);
        if (n < 0) return n;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    } while (got < atLeast);
    return static_cast<la_ssize_t>(got);
}

// The library's functions are reached through a pointer, so the deleter has to carry it.
struct ArchiveFree {
    const ArchiveLibrary* la;
    void operator()(struct archive* a) const { la->read_free(a); }
};

}  // namespace

ScanSettings ScanSettings::from(const Config& c) {
    // bombFloor and decompressedCap are not read from the configuration; they keep their defaults
    // of 16 MiB and 1 GiB.
    ScanSettings s;
    s.zip = c.on("ZipDecompression");
    s.gzip = c.on("GZipDecompression");
    s.tar = c.on("TarDecompression");
    s.rar = c.on("RarDecompression");
    s.cmz = c.on("CmzDecompression");
    s.cab = c.on("MSCabinet");
    s.ar = c.on("UnixArchive");
    s.rpm = c.on("Rpm");
    s.uue = c.on("UueDecompression");
    s.iso = c.on("LoopBackEnabled");
    s.autoStop = c.on("EnableAutoStop");
    s.accumulate = c.on("ThreatAccumulation");
    s.secondaries = c.on("DetectSecondaries");
    s.pua = c.on("PuaDetection");
    s.suspicious = c.on("BehaviourSuspicious");
    s.maxDepth = c.number("MaxRecursionDepth");
    return s;
}

// One object's bytes through the automaton; each signature reports once.
class ScanJob::Stream {
  public:
    // The job and the name are kept as references and must outlive the stream.
    Stream(ScanJob& job, const std::string& name, bool inArchive)
        : job_(job), name_(name), inArchive_(inArchive) {}

    Flow feed(const unsigned char* d, size_t n) {
        // Once the host has skipped or stopped, later chunks are ignored and the same answer is
        // given again.
        if (flow_ != Flow::Continue) return flow_;
        const VirusData& v = *job_.data_;
        // state_ and offset_ last from one call to the next, so a pattern split between two chunks
        // can still match. The callback returns true to go on matching; ineligible and repeated
        // hits do so without a report.
        v.matcher.feed(state_, d, n, offset_, [&](uint32_t id, uint64_t) {
            if (!eligible(v.signatures[id])) return true;
            // Made at the first eligible hit, one byte per signature, so an object without hits
            // allocates nothing.
            if (seen_.empty()) seen_.assign(v.signatures.size(), 0);
            if (seen_[id]) return true;
            seen_[id] = 1;
            flow_ = job_.report(id, name_, inArchive_);
            return flow_ == Flow::Continue;
        });
        offset_ += n;
        // Asked after each chunk, so a host can also stop a long object in which nothing is found.
        if (flow_ == Flow::Continue && job_.notify_ &&
            job_.notify_->lpVtbl->OkToContinue() == ZELMOR_TESK_NOTIFY_STOP)
            flow_ = Flow::Stop;
        return flow_;
    }

  private:
    // Each switch that is off rules signatures out by itself: a secondary PUA signature needs both
    // pua and secondaries on.
    bool eligible(const Signature& s) const {
        if (s.type == ZELMOR_THREAT_PUA && !job_.settings_.pua) return false;
        if (s.type == ZELMOR_THREAT_SUSPICIOUS && !job_.settings_.suspicious) return false;
        if (s.secondary && !job_.settings_.secondaries) return false;
        return true;
    }

    ScanJob& job_;
    const std::string& name_;
    bool inArchive_;
    uint32_t state_ = 0;
    uint64_t offset_ = 0;
    std::vector<uint8_t> seen_;
    Flow flow_ = Flow::Continue;
};

// notify may be null, and the scan then runs without asking anyone. The sink is held by reference
// and must outlive the job.
ScanJob::ScanJob(std::shared_ptr<const VirusData> data, const ScanSettings& settings,
                 IVeskNotify3* notify, void* context, bool resultsForm2, ThreatSink& sink)
    : data_(std::move(data)),
      settings_(settings),
      notify_(notify),
      context_(context),
      form2_(resultsForm2),
      sink_(sink) {}

ScanJob::~ScanJob() {
    // Releases what is still in results_. Whoever takes the references over through results() must
    // empty the vector, as enumerate() does, or they would be released twice.
    for (ResultObj* r : results_) releaseObject(r);
}

ScanJob::Flow ScanJob::announce(const std::string& name) {
    if (!notify_) return Flow::Continue;
    HRESULT a = notify_->lpVtbl->OnFileFound(notify_, context_, name.c_str());
    if (a == ZELMOR_TESK_NOTIFY_STOP) return Flow::Stop;
    if (a == ZELMOR_TESK_NOTIFY_SKIP) return Flow::SkipObject;
    return Flow::Continue;
}

// Never answers Continue: the object in error is finished with, and callers that want to go on
// with its siblings turn SkipObject into Continue themselves.
ScanJob::Flow ScanJob::reportError(const std::string& name, HRESULT code) {
    if (!notify_) return Flow::SkipObject;
    ErrorObj* e = newError(name, code);
    if (!e) return Flow::Stop;
    HRESULT a = notify_->lpVtbl->OnErrorFound(notify_, context_, &ZELMOR_IID_VESKERROR, e);
    releaseObject(e);
    return a == ZELMOR_TESK_NOTIFY_STOP ? Flow::Stop : Flow::SkipObject;
}

ScanJob::Flow ScanJob::report(size_t sig, const std::string& name, bool inArchive) {
    const Signature& s = data_->signatures[sig];
    // Such a signature reports an error in place of a detection: no result is made and infected_
    // stays as it was.
    if (s.errorCode) return reportError(name, s.errorCode);
    if (s.classification && notify_)
        notify_->lpVtbl->OnClassification(notify_, context_, s.classification);
    // Done once, at the first detection; folderFd_ is then cleared and later detections share the
    // same held folder through place_. If the sink gives null, place_ is not known() and the file
    // is only read.
    if (folderFd_ >= 0) {
        place_.folder = sink_.holdFolder(folderFd_);
        folderFd_ = -1;
    }
    ResultObj* r = newResult(data_, sig, name, place_, inArchive, device_, inode_);
    if (!r) return Flow::Stop;
    results_.push_back(r);
    if (settings_.accumulate) sink_.accumulate(r);
    // Set before the host answers, so skipping or stopping does not change the verdict of the
    // call.
    infected_ = true;
    HRESULT a = ZELMOR_TESK_NOTIFY_CONTINUE;
    if (notify_)
        a = notify_->lpVtbl->OnVirusFound(
            notify_, context_, form2_ ? &ZELMOR_IID_VESKRESULTS2 : &ZELMOR_IID_VESKRESULTS, r);
    // Raised only after the host has been told of the detection.
    if (s.raiseSignal) raise(s.raiseSignal);
    // Ends the scan whatever the host answered; scanOpenFile returns this code ahead of the
    // ordinary verdict.
    if (s.fatalCode) {
        fatal_ = s.fatalCode;
        return Flow::Stop;
    }
    if (a == ZELMOR_TESK_NOTIFY_STOP) return Flow::Stop;
    if (a == ZELMOR_TESK_NOTIFY_SKIP) return Flow::SkipObject;
    return Flow::Continue;
}

// Counts decompressed bytes against the bound of the file being scanned.
bool ScanJob::charge(uint64_t bytes) {
    // Members at all depths add to one total. With autoStop on, a 100 KiB file may expand to the
    // 16 MiB floor, a 1 MiB file to 100 MiB, and a 20 MiB file to the 1 GiB cap rather than 2000
    // MiB. With it off, only the cap applies.
    expanded_ += bytes;
    uint64_t limit = settings_.decompressedCap;
    if (settings_.autoStop)
        limit = std::min(limit, std::max(settings_.bombFloor, kBombRatio * fileSize_));
    return expanded_ <= limit;
}

HRESULT ScanJob::run(const char* path) {
    if (!path || !*path) return ZELMOR_E_INVALIDARG;
    filePath_ = path;
    place_.name = path;
    place_.byPath = true;
    Flow f = announce(filePath_);
    // A file the host declines is not opened, and the call still succeeds.
    if (f != Flow::Continue) return ZELMOR_S_OK;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. A failed open is left to
    // scanOpenFile, which reports a negative descriptor.
    foundation::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    return scanOpenFile(fd.get());
}

HRESULT ScanJob::runDescriptor(int fd, int folder, const char* name, const char* location) {
    if (fd < 0 || !location || !*location) return ZELMOR_E_INVALIDARG;
    // The file is changed only as a plain name in the folder, never along a path.
    if (folder >= 0 && name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
        strcmp(name, "..") != 0) {
        // If the name fails the test above, folderFd_ stays -1 and place_ stays unknown, so the
        // file is scanned but not changed.
        folderFd_ = folder;
        place_.name = name;
    }
    filePath_ = location;
    Flow f = announce(filePath_);
    if (f != Flow::Continue) return ZELMOR_S_OK;
    return scanOpenFile(fd);
}

HRESULT ScanJob::scanOpenFile(int fd) {
    struct stat st {};
    // Checked on the open descriptor, so the type, identity and size all belong to the file that
    // is read, even if its name is given to another one meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reportError(filePath_, ZELMOR_TESK_E_COULD_NOT_OPEN);
        return ZELMOR_TESK_E_COULD_NOT_OPEN;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    fileSize_ = static_cast<uint64_t>(st.st_size);
    // The returned Flow is not needed: a scan stopped by the host is no error and answers with
    // what was found so far.
    scanFd(fd, filePath_, 0, fileSize_);
    if (fatal_) return fatal_;
    return infected_ ? ZELMOR_TESK_S_VIRUS_FOUND : ZELMOR_S_OK;
}

ScanJob::Flow ScanJob::scanFd(int fd, const std::string& name, int depth, uint64_t size) {
    // The first chunk holds the whole head, so the archive kind is read from it
    // rather than from a read of its own.
    static_assert(kReadChunk >= kHeadBytes);
    // Not zero-filled: every byte used is read into it first.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[kReadChunk]);
    struct {
        unsigned char* data() const { return p; }
        size_t size() const { return n; }
        unsigned char* p;
        size_t n;
    } buf{bytes.get(), kReadChunk};
    Kind kind = Kind::None;

    Stream stream(*this, name, depth > 0);
    for (off_t off = 0;;) {
        // A 2.5 MiB file is read as 1, 1 and 0.5 MiB. With size 0, left is 0 too and whole chunks
        // are asked for until a read returns nothing.
        const uint64_t left = size - std::min<uint64_t>(size, static_cast<uint64_t>(off));
        ssize_t n = preadAll(
            fd, buf.data(),
            static_cast<size_t>(std::min<uint64_t>(left ? left : kReadChunk, kReadChunk)), off);
        if (n < 0)
            return reportError(name, ZELMOR_TESK_E_VIRUS_SCAN_FAILED) == Flow::Stop
                       ? Flow::Stop
                       : Flow::Continue;
        if (off == 0 && settings_.anyArchive())
            kind = archiveKind(settings_, buf.data(), static_cast<size_t>(n));
        if (n == 0) break;
        Flow f = stream.feed(buf.data(), static_cast<size_t>(n));
        if (f == Flow::Stop) return Flow::Stop;
        // Skipping the object also skips unpacking it.
        if (f == Flow::SkipObject) return Flow::Continue;
        off += n;
        // The size taken when the file was opened: a small file costs one read,
        // not a second one that finds its end (bytes added since are not scanned).
        // Files that report no size (those of /proc) are read to their end.
        if (size && static_cast<uint64_t>(off) >= size) break;
    }
    if (kind == Kind::None) return Flow::Continue;
    // The file itself is depth 0, so with maxDepth 8 archives at depths 0 to 7 are opened. One at
    // depth 8 is reported here, after its own bytes have been scanned.
    if (static_cast<U32>(depth) >= settings_.maxDepth) {
        return reportError(name, ZELMOR_TESK_E_NESTED_TOO_DEEP) == Flow::Stop ? Flow::Stop
                                                                              : Flow::Continue;
    }
    const ArchiveLibrary* la = archiveLibrary();
    if (!la)
        return reportError(name, ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED) == Flow::Stop ? Flow::Stop
                                                                                   : Flow::Continue;
    std::unique_ptr<struct archive, ArchiveFree> a(la->read_new(), ArchiveFree{la});
    if (!a) return Flow::Stop;
    enableReader(*la, a.get(), kind);
    // libarchive reads from the descriptor's position, which is at the end for a spool just
    // written and may be anywhere for a host's descriptor, so it is rewound first.
    if (lseek(fd, 0, SEEK_SET) != 0 || la->read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
        return reportError(name, ZELMOR_TESK_E_CORRUPT) == Flow::Stop ? Flow::Stop : Flow::Continue;

    for (;;) {
        struct archive_entry* e = nullptr;
        int r = la->read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // A header with a mere warning is still used. Anything worse ends this archive, while
        // detections from earlier members stand.
        if (r < ARCHIVE_WARN)
            return reportError(name, ZELMOR_TESK_E_CORRUPT) == Flow::Stop ? Flow::Stop
                                                                          : Flow::Continue;
        // Directories, links and other special entries are passed over without being announced.
        if (la->entry_filetype(e) != AE_IFREG) continue;
        const char* p = la->entry_pathname(e);
        std::string member = name + "/" + (p ? p : "");
        Flow f = announce(member);
        if (f == Flow::Stop) return Flow::Stop;
        if (f == Flow::SkipObject) continue;
        if (la->entry_is_encrypted(e)) {
            if (reportError(member, ZELMOR_TESK_E_PASSWORD) == Flow::Stop) return Flow::Stop;
            continue;
        }

        // Straight through the automaton, unless the member is itself an archive to
        // open, which is first copied into an anonymous memory file.
        Stream ms(*this, member, true);
        foundation::UniqueFd spool;
        uint64_t spooled = 0;
        bool first = true;
        Flow mf = Flow::Continue;
        for (;;) {
            // The outer object's buffer is free again by now and serves each member in turn; a
            // nested scanFd allocates its own.
            la_ssize_t n = readMember(*la, a.get(), buf.data(), buf.size(), first ? kHeadBytes : 1);
            if (n < 0) {
                // The rest of the archive is given up along with the member, but objects outside
                // it are still scanned.
                if (reportError(member, ZELMOR_TESK_E_CORRUPT) == Flow::Stop) return Flow::Stop;
                return Flow::Continue;
            }
            if (n == 0) break;
            // Charged before the bytes are scanned or stored. Going over the bound is reported
            // against the file itself, not the member, and ends the whole scan whatever the host
            // answers.
            if (!charge(static_cast<uint64_t>(n))) {
                reportError(filePath_, ZELMOR_TESK_E_ZIP_BOMB);
                return Flow::Stop;
            }
            if (first) {
                first = false;
                // Decided once, from the first read. An archive member is not streamed here,
                // because scanFd will run its bytes through the automaton; doing both would report
                // its detections twice.
                if (archiveKind(settings_, buf.data(), static_cast<size_t>(n)) != Kind::None) {
                    spool.reset(memfd_create("tesk-member", MFD_CLOEXEC));
                    if (!spool)
                        return reportError(member, ZELMOR_E_OUTOFMEMORY) == Flow::Stop
                                   ? Flow::Stop
                                   : Flow::Continue;
                }
            }
            if (spool) {
                spooled += static_cast<uint64_t>(n);
                if (write(spool.get(), buf.data(), static_cast<size_t>(n)) != n)
                    return reportError(member, ZELMOR_E_OUTOFMEMORY) == Flow::Stop ? Flow::Stop
                                                                                   : Flow::Continue;
            } else if (mf == Flow::Continue) {
                // After a skip the remaining data is still unpacked and charged, but no longer
                // matched.
                mf = ms.feed(buf.data(), static_cast<size_t>(n));
                if (mf == Flow::Stop) return Flow::Stop;
            }
        }
        // scanFd turns a skipped object into Continue itself, so only Stop has to be passed on.
        if (spool && scanFd(spool.get(), member, depth + 1, spooled) == Flow::Stop)
            return Flow::Stop;
    }
    return Flow::Continue;
}

}  // namespace tesk
