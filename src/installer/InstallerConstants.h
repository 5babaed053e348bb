// The vocabulary the installer front-end and the installation deployer share: the
// installer state they both speak of, and the names of notifications, keys and paths.
//
// A state is a 32-bit integer. 0 to 10 and 21 are completion states (the
// installation has ended); of these 1 to 10 and 21 are failures (3, an incompatible
// product, and 4, not enough disk space, included). 11 to 20 are active phases. The
// classifying functions take the state as unsigned, so a negative value counts as
// above 21: neither completion nor failure, and "Unknown state" by name.
#pragma once

#include <cstdint>

using InstallerState = int32_t;

enum : InstallerState {
    kInstallerStateSucceeded = 0,
    kInstallerStateFailed = 1,
    kInstallerStateIncompatibleProduct = 3,
    kInstallerStateInsufficientDiskSpace = 4,
    kInstallerStatePreparing = 11,
    kInstallerStateRestoring = 12,
    kInstallerStateFixing = 13,
    kInstallerStateDownloading = 14,
    kInstallerStateInstalling = 15,
    kInstallerStateValidating = 16,
    kInstallerStateRunningExecutables = 17,
    kInstallerStateStartingServices = 18,
    kInstallerStateStoppingServices = 19,
    kInstallerStateRemoving = 20,
    kInstallerStateFailedLate = 21,
    kInstallerStateLast = 21,
};

inline constexpr uint32_t kInstallerFailureMask = 0x2007FE;
inline constexpr uint32_t kInstallerCompletionMask = 0x2007FF;

// 0 or 1.
int isFailureState(InstallerState state);
int isCompletionState(InstallerState state);
// The English title; "Unknown state" for a value outside the table.
const char* getNameForState(InstallerState state);

inline constexpr const char* kQOVInstallationStatusServiceStartedNotification =
    "com.zelmor.installer.deployer.started";
inline constexpr const char* kQOVInstallationStatusUpdatedNotification =
    "com.zelmor.installer.update";
inline constexpr const char* kQOVInstallationStatusServiceName = "serviceName";
inline constexpr const char* kQOVInstallationReceiptServiceStartedNotification =
    "com.zelmor.installer.receipt.started";
inline constexpr const char* kQOVInstallerReceiptPath = "/Library/Application Support/Zelmor";
inline constexpr const char* kQOVInstallerCacheRootPath =
    "/Library/Caches/com.zelmor.installer/tmp";
inline constexpr const char* kQOVInstallerApplicationName = "Installer.app";
inline constexpr const char* kQOVRollsetterPath = "Contents/MacOS/Rollsetter";
inline constexpr const char* kQOVPayloadRootPath = "Contents/Install/Root";
inline constexpr const char* kQOVInstallPhaseType = "InstallPhaseType";
inline constexpr const char* kQOVInstallPhaseLocalPayload = "LocalPayload";
inline constexpr const char* kQOVInstallPhaseExternalRollsetter = "ExternalRollsetter";
inline constexpr const char* kQOVInstallPhaseExternalBundlePath = "BundlePath";
inline constexpr const char* kQOVInstallPhaseExternalProductName = "ProductName";

// The deployer's program name, beside the front-end's executable.
inline constexpr const char* kQOVRollsetterProgram = "Rollsetter";
