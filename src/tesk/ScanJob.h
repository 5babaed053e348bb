// One ScanFile call: the file and, when archive reading is on, its members at
// every depth, each announced to the host before it is read, each read once
// through the automaton in pieces. Members are named "<path>/<member>" for the
// host only; they are never opened by name.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tesk/Config.h"
#include "tesk/Objects.h"
#include "tesk/VirusData.h"
#include "tesk/tesk_interface.h"

namespace tesk {

inline constexpr size_t kReadChunk = 1u << 20;
inline constexpr uint64_t kBombRatio = 100;               // decompressed : archive bytes
inline constexpr uint64_t kBombFloor = 16ull << 20;       // below this nothing is a bomb
inline constexpr uint64_t kDecompressedCap = 1ull << 30;  // whatever the options say

struct ScanSettings {
    bool zip = false, gzip = false, tar = false, rar = false, cmz = false, cab = false, ar = false,
         rpm = false, uue = false, iso = false;
    bool autoStop = false;
    bool accumulate = false;
    bool secondaries = false;
    bool pua = false;
    bool suspicious = false;
    U32 maxDepth = 8;
    uint64_t bombFloor = kBombFloor;
    uint64_t decompressedCap = kDecompressedCap;
    bool anyArchive() const {
        return zip || gzip || tar || rar || cmz || cab || ar || rpm || uue || iso;
    }

    static ScanSettings from(const Config& c);
};

// Receives every detection made while threats accumulate, and keeps the folders
// of descriptor scans that detections are to be acted on in.
class ThreatSink {
  public:
    virtual ~ThreatSink() = default;
    virtual void accumulate(ResultObj* result) = 0;
    // The engine's own hold on the host's open folder `fd`; null when none can be
    // had (then what is found there is never changed).
    virtual std::shared_ptr<const HeldFolder> holdFolder(int) { return nullptr; }
};

class ScanJob {
  public:
    ScanJob(std::shared_ptr<const VirusData> data, const ScanSettings& settings,
            IVeskNotify3* notify, void* context, bool resultsForm2, ThreatSink& sink);
    ~ScanJob();

    // The ScanFile answer: 0, ZELMOR_TESK_S_VIRUS_FOUND, a signature's fatal code or
    // an error; the detections are kept for results().
    HRESULT run(const char* path);
    // The same for a file the host has open (`fd`), lying as `name` in its open
    // `folder` (-1: none, the file is never changed), told to it as `location`.
    HRESULT runDescriptor(int fd, int folder, const char* name, const char* location);
    std::vector<ResultObj*>& results() { return results_; }

  private:
    enum class Flow { Continue, SkipObject, Stop };
    class Stream;

    Flow announce(const std::string& name);
    Flow report(size_t sig, const std::string& name, bool inArchive);
    Flow reportError(const std::string& name, HRESULT code);
    // `size`: the object's length when it was opened; reading stops there.
    Flow scanFd(int fd, const std::string& name, int depth, uint64_t size);
    bool charge(uint64_t bytes);
    HRESULT scanOpenFile(int fd);

    std::shared_ptr<const VirusData> data_;
    ScanSettings settings_;
    IVeskNotify3* notify_;
    void* context_;
    bool form2_;
    ThreatSink& sink_;
    std::vector<ResultObj*> results_;
    std::string filePath_;  // the file as the host names it
    FilePlace place_;       // where actions find it again
    int folderFd_ = -1;     // the host's folder, held by the engine at the first detection
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t expanded_ = 0;
    bool infected_ = false;
    HRESULT fatal_ = 0;
};

}  // namespace tesk
