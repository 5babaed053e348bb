// Receives the verdict of a pending lookup or scan.
#pragma once

#include "webengine/qov_web_engine.h"

namespace QOV {

class ScanResultHandler {
public:
    virtual ~ScanResultHandler();
    virtual void scan_result(const ScanResults& results) = 0;
};

}  // namespace QOV
