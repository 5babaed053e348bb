// The protocol between the installation deployer's status service and the
// installer front-end: two questions and two one-way requests.
//
//     getCurrentState     -> Integer (an InstallerState)
//     getProgress         -> Integer (0 to 100; larger means "unknown")
//     cancelInstallation     one-way
//     shutdownService        one-way
//
// The table is registered with the process's protocols under its name, so that a
// ZelmorDistantObject can be made for it by name.
#pragma once

#include "foundation/loop/Protocol.h"

inline constexpr const char* kQOVInstallationStatusProtocol = "QOVInstallationStatusProtocol";

namespace qov_status {
inline constexpr const char* kGetCurrentState = "getCurrentState";
inline constexpr const char* kGetProgress = "getProgress";
inline constexpr const char* kCancelInstallation = "cancelInstallation";
inline constexpr const char* kShutdownService = "shutdownService";
}  // namespace qov_status

const foundation::dobj::Protocol& qovInstallationStatusProtocol();
