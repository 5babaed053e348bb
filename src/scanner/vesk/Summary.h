// The end of the run: the areas scanned, the exit code, the PUA count, the
// clean-up pass and the summary.
#pragma once

#include <string>

#include "scanner/VeskInfo.h"

namespace scanner {

void scanAndSummarise(VeskInfo* ctx);
void printSummary(const VeskOptions& options, ScanRun& run, FileScan& file);
std::string elapsedText(const VeskOptions& options, long seconds);

}  // namespace scanner
