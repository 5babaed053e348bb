/*
 * Two helpers on a finished verdict: one reads its clean flag, the other logs it.
 */
#include "webengine/flow/ScanResultHandler.h"

#include "services/log/Logger.h"
#include "webengine/base/StringUtil.h"

namespace QOV {

ScanResultHandler::~ScanResultHandler() = default;

bool isClean(const ScanResults& results) {
    // Looking at the raw byte makes 2 read as false and 3 as true, since bit 0 alone counts.
    return (*reinterpret_cast<const unsigned char*>(&results.clean) & 1) != 0;
}

void logBlocking(const char* what, const std::string& target, const ScanResults& results) {
    std::string line = what + StringUtil::escapeForLog(target) +
                       " threat=" + (results.threatName ? results.threatName : "Unknown Threat") +
                       "\n";
    zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "%s", line.c_str());
}

}  // namespace QOV
