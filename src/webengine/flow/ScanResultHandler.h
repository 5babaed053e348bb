// Receives the verdict of a pending lookup or scan.
#pragma once

#include <string>

#include "webengine/qov_web_engine.h"

namespace QOV {

class ScanResultHandler {
  public:
    virtual ~ScanResultHandler();
    virtual void scan_result(const ScanResults& results) = 0;
};

// The daemon fills the verdict from C and may leave any byte in clean: only its
// lowest bit is read.
bool isClean(const ScanResults& results);

// Logs "<what><target> threat=<name>" for a blocking verdict. The target came off
// the network: its control bytes are escaped so that it cannot forge log lines.
void logBlocking(const char* what, const std::string& target, const ScanResults& results);

}  // namespace QOV
