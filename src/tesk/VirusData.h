// One loaded data directory: the container, the manifest and its integrity
// report, the signature files with their load states, and the automaton over all
// loaded patterns. Made once per directory, at the first check or scan.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/Container.h"
#include "tesk/Matcher.h"
#include "tesk/Signatures.h"

namespace tesk {

inline constexpr size_t kMaxDataFiles = 256;
inline constexpr size_t kMaxManifestBytes = 1u << 20;
inline constexpr const char* kManifestName = "manifest.zmf";
inline constexpr const char* kControlName = "engine.ctl";
inline constexpr int kOldAfterDays = 183;
// Pattern bytes over all signature files: the automaton's size follows them.
inline constexpr size_t kMaxTotalPatternBytes = 64u << 20;

using Digest = std::array<unsigned char, 20>;

struct DataFileRecord {
    std::string name;  // full path
    U32 state = 0;     // ZELMOR_IDE_VDL_*
    SYSTEMTIME date{};
    S32 type = 0;  // ZELMOR_TYPE_*
};

struct IntegrityRecord {
    std::string name;  // file name within the directory
    Digest digest{};
    U32 state = 0;  // ZELMOR_INTEGRITY_STATUS_*
};

struct Manifest {
    std::string version;
    std::vector<std::pair<std::string, Digest>> files;
};

// 0, or ZELMOR_TESK_E_MANIFEST_FORMAT / ZELMOR_TESK_E_MANIFEST_VERSION.
HRESULT parseManifest(std::string_view text, Manifest& out);

// SHA-1 of a whole file; false when it cannot be read.
bool digestFile(const std::string& path, Digest& out);

struct VirusData {
    std::string directory;  // with its trailing "/"
    HRESULT status = 0;     // the answer of CheckVirusData
    bool haveContainer = false;
    Container container;
    bool haveManifest = false;
    HRESULT manifestStatus = 0;
    Manifest manifest;
    std::vector<IntegrityRecord> integrity;
    std::vector<DataFileRecord> files;
    std::vector<Signature> signatures;
    Matcher matcher;
};

// Loads `directory`; the status says how far it got (loaded data is usable when
// the status is not negative).
std::unique_ptr<VirusData> loadVirusData(const std::string& directory, bool allowPartial,
                                         bool integrityChecking);

// Start-up answers kept in the directory's "engine.ctl" ("classfactory <code>",
// "initialise <code>"); only the codes the framework defines for those steps.
struct EngineControl {
    HRESULT classFactory = 0;
    HRESULT initialise = 0;
};
EngineControl readEngineControl(const std::string& directory);

// The data-file type of a name by its extension, or ZELMOR_TYPE_UNKNOWN.
S32 dataFileType(std::string_view name);

}  // namespace tesk
