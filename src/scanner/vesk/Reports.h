// Start-of-run reports: the banner or version report, the qualifier echo, the
// virus-data file list and the integrity report.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scanner/VeskInfo.h"

namespace scanner {

struct StartupFacts {
    ZelmorProductVersion product{};
    std::string dataVersion;  // "[UNKNOWN]" when the engine gave none
    std::string dataDateText;
    SYSTEMTIME dataDate{};
    U32 version = 0, extendedVersion = 0xFFFFFFFF, detections = 0;
    HRESULT versionStatus = 0;
    char manifestVersion[40] = {};
    bool integrityCheck = false, integrityCheckFailed = false, integrityNoChanged = false;
    bool dataOutOfDate = false, missingPartTolerated = false, checksumTolerated = false;
    int argc = 0;
    char** argv = nullptr;
    // Per argv index: the pre-scan option consumed there and its value, when that
    // index is the option's last position (option empty otherwise).
    std::vector<std::pair<std::string, std::string>> echo;
};
void printIntegrityInfo(const VeskOptions& options, IEnum* report);
// After a virus-data error: each data file the engine could not load, by its full
// name, as an error line.
void sayDataFilesNotLoaded(VeskInfo* ctx);
// 0, or a negative ListConfigs result.
HRESULT printStartReports(VeskInfo* ctx, const StartupFacts& facts);

}  // namespace scanner
