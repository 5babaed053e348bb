// The scanner's context record and its life: one per run, handed to every
// routine and to the engine's callbacks. Texts are owned strings (empty: none);
// lists, sets, the engine, the data-file enumerator and the log stream are owned
// and freed with the record.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "scanner/Backtrack.h"
#include "scanner/ComRef.h"
#include "scanner/FileDetails.h"
#include "scanner/GenericList.h"
#include "tesk/tesk_interface.h"

namespace scanner {

struct TeskLibrary;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// infectedState: what the current file's detections amount to.
enum InfectedState : U32 {
    kNotInfected = 0,
    kInfected = 1,
    kPuaOnly = 2,  // counted as a potentially unwanted application only
};

// versionMode: the report the run prints instead of the banner.
enum VersionMode : U32 {
    kVersionNone = 0,
    kVersionShort = 1,    // "-v"
    kVersionFull = 2,     // "-vv"
    kVersionOption = 3,   // "--version"
    kVersionConfigs = 4,  // "-pcc"
};

// displayLevel: the quiet level and the progress display.
enum DisplayLevel : U32 {
    kDisplayNotSet = 0,     // a spinner on a terminal
    kDisplaySilent = 1,     // "-ss": unimportant lines dropped
    kDisplaySpinner = 2,    // "-s", "-ndn", "-nss"
    kDisplayName = 3,       // "-dn": elapsed time and the current name
    kDisplayEveryName = 4,  // "-ns": one line per name
};

struct VeskInfo {
    ComRef<ITESK4> engine;
    std::unique_ptr<FILE, FileCloser> logFile;
    const TeskLibrary* library = nullptr;  // the loaded engine library, owned by main

    // Per file (the walker and the callbacks)
    U32 disinfectPending = 0;
    ComRef<IVeskResults2> pendingResult;
    U32 topLevelFile = 0;
    U32 infectedState = 0;
    U32 rescanPass = 0;
    U32 fileReported = 0;
    std::string areaPattern;
    U32 executableBit = 0;
    U32 fileDetailsKnown = 0;
    U32 isMailbox = 0;
    std::string objectName;
    std::string linkPath;
    std::string linkTarget;
    // Owners of the directory links the walk followed to reach the current
    // directory, outermost first.
    std::vector<uid_t> linkOwners;
    // The file the walker is handing to the engine and its identity, which the
    // callbacks' exclusion checks would otherwise look up again.
    std::string knownPath;
    U64 knownDevice = 0, knownInode = 0;
    std::unique_ptr<FileDetails> scanDetails;

    // Lists
    ListPtr executableExtensions;
    ListPtr archiveTypeExtensions;
    ListPtr areaList;
    ListPtr exclusionPaths;
    U32 exclusionsGiven = 0;
    ListPtr exclusionNames;
    ListPtr resetAtimeNames;
    U32 resetAtimeNamesGiven = 0;
    std::unique_ptr<BacktrackSet> backtrackList;
    BacktrackSet specialIds, excludedIds, resetAtimeIds, keepAtimeIds;

    U32 versionMode = 0;
    U32 stdoutIsTerminal = 0;
    U32 scanAllFiles = 1;
    U32 disinfect = 0;
    U32 removeInfected = 0;
    U32 confirmRemove = 1, confirmDisinfect = 1;
    U32 displayLevel = 0;
    S32 spinnerIndex = -1;
    U32 lastNameLength = 0;
    U32 bell = 1;
    U32 followSymlinks = 1;
    U32 stayOnFilesystem = 0;
    U32 stayOnMachine = 1;
    U32 recursive = 1;
    U32 skipSpecial = 1;
    U32 backtrackProtection = 1;
    U32 preserveBacktrack = 1;
    U32 examineXBit = 0;
    U32 resetAtime = 0;
    U32 expandWildcards = 0;
    U32 scanRealFileIfSymlink = 1;
    U32 filesSwept = 0, virusesFound = 0, infectedFiles = 0, errors = 0, encryptedFiles = 0,
        compressedFiles = 0, mbrSwept = 0, bootSectorsSwept = 0;
    U32 extendedExitCodes = 0;
    U32 maxInfectedObjects = 100;
    U64 startDevice = 0;
    time_t startTime = 0;
    U32 exitCode = 0;  // an ExitCode
    U32 stopState = 0;
    std::unique_ptr<FileDetails> quarantineOwner;
    ComRef<IEnum> dataFileEnum;
    std::string virusDataPath;
    std::string dataDirectory;
    S32 lastEngineResult = 0;
    U32 showFileDetails = 0;
    U32 quarantine = 0;
    U32 confirmQuarantine = 1;
    U32 moveInfected = 0;
    U32 confirmMove = 1;
    std::string moveDirectory;
    U32 renameInfected = 0;
    U32 confirmRename = 1;
    U32 plainArgsFile = 0;
    U32 formattedOutput = 0;
    U32 useDeviceName = 1;
    U32 workshop = 0;
    ListPtr archiveTypes;
    std::string locale;
    U32 machineReadableLog = 0;
    U32 multiComponent = 0;
    U32 puaDetection = 0;
    U32 puaCount = 0;
    U32 detectSecondaries = 2;
    U32 cleanupRunning = 0;
    U32 suspiciousCount = 0;
    U32 suspiciousSeen = 0, threatSeen = 0;
    U32 removeSuspicious = 0;
    std::string linkTargetText;
    U32 cleanup = 0;
    std::string lookupDnsServer;
    std::string customerIdFile;
    std::string machineIdFile;
    U32 ignoreCouldNotOpen = 0;
};

// The platform self-check run first; 0 when the process may go on.
int sanityCheckPlatSettings();
// The record with its defaults, or null when memory runs out.
VeskInfo* initialiseVeskInfo();
void destroyVeskInfo(VeskInfo* ctx);
// initialiseContextLists: done, or the list that could not be made.
enum ContextListsResult : int {
    kListsMade = 0,
    kAreaListFailed = 1,
    kExclusionPathsFailed = 2,
    kExclusionNamesFailed = 42,
    kAtimeNamesFailed = 43,
};
int initialiseContextLists(VeskInfo* ctx);
// Reads the data-file list: keeps the enumerator, the container's path and directory.
HRESULT getVirusDataInfo(VeskInfo* ctx);
// Sets an on/off engine option (decimal for "NamespaceSupport") and keeps the
// extension lists in step with it.
HRESULT toggleTESKOption(VeskInfo* ctx, const char* name, U32 type, U32 value);

}  // namespace scanner
