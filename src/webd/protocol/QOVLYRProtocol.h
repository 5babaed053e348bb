// The reputation daemon as the web-protection daemon reaches it: its registered name,
// its protocol, its notifications and the keys of its results.
//
// A lookup is a job: startLyrQueryJobOfType:forAddress: answers the job identifier
// (nil when no job was started); when the job has finished the daemon posts
// kLYRResponseNotification from the owner of its name, with the identifier under
// kLyrJobIdKey; getLyrQueryJobResults: then answers the result dictionary.
#pragma once

#include "foundation/loop/Protocol.h"

inline constexpr const char* kQOVLYRProtocol = "QOVLYRProtocol";
inline constexpr const char* kLYRServiceName = "ZelmorLyrRequest";
inline constexpr const char* kLYRStartedNotification = "com.Zelmor.macbastion.zelmorlyrd.started";
inline constexpr const char* kLYRResponseNotification = "com.Zelmor.macbastion.zelmorlyrd.response";
inline constexpr const char* kLYRNotificationSender = "com.Zelmor.macbastion.zelmorlyrd";
inline constexpr const char* kLyrJobIdKey = "LyrJobId";

inline constexpr const char* kStartLyrQueryJob = "startLyrQueryJobOfType:forAddress:";
inline constexpr const char* kGetLyrQueryJobResults = "getLyrQueryJobResults:";

// Keys of a result dictionary.
inline constexpr const char* kLYRQueryTypeKey = "LYRQueryType";
inline constexpr const char* kLyrReturnCodeKey = "LyrReturnCode";
inline constexpr const char* kLyrRiskLevelKey = "LyrRiskLevel";
inline constexpr const char* kLyrDorvUriIdKey = "LyrDorvUriId";
inline constexpr const char* kLyrThreatNameKey = "LyrThreatName";
inline constexpr const char* kLyrResultStringKey = "LyrResultString";
inline constexpr const char* kLyrMessageKey = "LyrMessage";
// The risk level of a verdict that blocks.
inline constexpr const char* kLyrRiskLevelHigh = "h";

// The protocol's table, known to the process by its name once this is called.
const foundation::dobj::Protocol& qovLYRProtocol();
