// The request broker's answers as verdicts, and verdicts as the engine's ScanResults
// records and back. Free of shared state; any thread.
#pragma once

#include "foundation/core/Value.h"
#include "webd/verdict/Verdict.h"
#include "webengine/qov_web_engine.h"

namespace webd {

// A content scan's result dictionary: infected exactly when "ScanResult" is 4; the
// threat name from "ScanThreat". Nil (no answer) is clean.
Verdict verdictForScanResult(const foundation::Value& result);

// A reputation lookup's result dictionary. Only a lookup that gave a verdict
// ("LyrReturnCode" 0) at risk level "h" blocks; a block carries the threat name ("" when
// absent) and the rule id read as hexadecimal from "LyrDorvUriId" (0 when unreadable).
// The result text and message are "" when absent. Nil (no answer) is clean.
Verdict verdictForLYRResult(const foundation::Value& result);

// The engine's record of `verdict`. Its texts point into `verdict`, which must outlive
// the record and stay unchanged while the engine reads it.
ScanResults scanResultsFor(const Verdict& verdict);

// A copy of the engine's record (null: an empty content verdict).
Verdict verdictFromScanResults(const ScanResults* results);

}  // namespace webd
