/*
 * Tests an installer state against two bit masks to classify it, and gives its English title.
 */
#include "installer/InstallerConstants.h"

namespace {
// Bit n of a mask stands for state n: 0x2007FE >> 21 is 1, so 21 is a failure, while >> 11 gives
// 0x400, whose low bit is clear. The range test must come first, since shifting a 32-bit value by
// 32 or more is undefined.
bool maskHas(uint32_t mask, InstallerState state) {
    auto bit = static_cast<uint32_t>(state);
    return bit <= kInstallerStateLast && ((mask >> bit) & 1u) != 0;
}
}  // namespace

int isFailureState(InstallerState state) {
    return maskHas(kInstallerFailureMask, state) ? 1 : 0;
}

int isCompletionState(InstallerState state) {
    return maskHas(kInstallerCompletionMask, state) ? 1 : 0;
}

// QOVAppDelegate::getNameForState uses the title as a key into the strings table, so a title
// reworded here but not in the tables falls back to English.
const char* getNameForState(InstallerState state) {
    switch (state) {
        case kInstallerStateSucceeded:
            return "The installation was successful.";
        case 1:
        case 2:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case kInstallerStateFailedLate:
            return "The installation failed.";
        case kInstallerStateIncompatibleProduct:
            return "An incompatible product is installed.";
        case kInstallerStateInsufficientDiskSpace:
            return "Insufficient disk space to install.";
        case kInstallerStatePreparing:
            return "Preparing";
        case kInstallerStateRestoring:
            return "Restoring";
        case kInstallerStateFixing:
            return "Fixing";
        case kInstallerStateDownloading:
            return "Downloading";
        case kInstallerStateInstalling:
            return "Installing";
        case kInstallerStateValidating:
            return "Validating";
        case kInstallerStateRunningExecutables:
            return "Running executables";
        case kInstallerStateStartingServices:
            return "Starting services";
        case kInstallerStateStoppingServices:
            return "Stopping services";
        case kInstallerStateRemoving:
            return "Removing";
        default:
            return "Unknown state";
    }
}
