// The scan server as the web-protection daemon reaches it: its registered names (one
// per pool), its protocol, its notification and the keys of requests and results.
//
// scan: takes the request as a dictionary of its properties (kScanRequest* keys) and
// answers once the server has taken it; the server never calls back into the caller.
// When the scan has finished the server posts kScanResultsNotification with the scan
// identifier under kScanIdKey; getScanResultsForId: then answers the result.
#pragma once

#include <cstdint>

#include "foundation/loop/Protocol.h"

inline constexpr const char* kQOVScanProtocol = "QOVScanProtocol";
inline constexpr const char* kWebScanServiceName = "ZelmorWebScan";
inline constexpr const char* kOnDemandScanServiceName = "ZelmorOnDemandScan";
inline constexpr const char* kScanResultsNotification =
    "com.zelmor.scanserver.notification.ScanResults";
inline constexpr const char* kScanIdKey = "ScanId";

// Scan pools; each has a service of its own.
enum class ScanPool : int32_t { OnDemand = 0, Web = 1 };

inline constexpr const char* kScanSelector = "scan:";
inline constexpr const char* kUpdateData = "updateData";
inline constexpr const char* kSetGlobalOptions = "setGlobalOptions:forSetting:";
inline constexpr const char* kGetScanResultsForId = "getScanResultsForId:";

// Properties of a scan request as it travels.
inline constexpr const char* kScanRequestFileName = "fileName";
inline constexpr const char* kScanRequestScanID = "scanID";
inline constexpr const char* kScanRequestProxy = "proxy";
inline constexpr const char* kScanRequestFileHandle = "fileHandle";
inline constexpr const char* kScanRequestNetworkBuffer = "networkBuffer";
inline constexpr const char* kScanRequestScanOptions = "scanOptions";
inline constexpr const char* kScanRequestScanType = "scanType";

// Keys of a result dictionary.
inline constexpr const char* kScanResultKey = "ScanResult";
inline constexpr const char* kScanThreatKey = "ScanThreat";
inline constexpr int64_t kScanResultThreatFound = 4;

// The protocol's table, known to the process by its name once this is called.
const foundation::dobj::Protocol& qovScanProtocol();
