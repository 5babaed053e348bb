// The scanner's context record and its life: one per run, in three parts (the
// options, the run's counters and state, the current file's detection), which
// routines take as they need them; the whole record goes to the engine's
// callbacks and to the routines that also use the engine. Texts are owned
// strings (empty: none); lists, sets, the engine, the data-file enumerator and
// the log stream are owned and freed with the record.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "scanner/Backtrack.h"
#include "scanner/ComRef.h"
#include "scanner/ExitCodes.h"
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

// detectSecondaries: "-sec", "-nsec", or neither; without either, secondary
// detections follow threat accumulation.
enum SecondaryDetection : U32 {
    kSecondariesOff = 0,
    kSecondariesOn = 1,
    kSecondariesNotGiven = 2,
};

// stopState: whether the option loop ends the run before the scan.
enum StopState : U32 {
    kStopNone = 0,
    kStopRun = 1,        // a refused option already said why
    kStopWithUsage = 2,  // and the short usage follows
};

// What the command line decided: set while the options are read, read-only once
// the scan starts (routines that run during the scan take it const).
struct VeskOptions {
    VersionMode versionMode = kVersionNone;
    bool stdoutIsTerminal = false;
    bool scanAllFiles = true;
    bool disinfect = false;
    bool removeInfected = false;
    DisplayLevel displayLevel = kDisplayNotSet;
    bool bell = true;
    bool followSymlinks = true;
    bool stayOnFilesystem = false;
    bool stayOnMachine = true;
    bool recursive = true;
    bool skipSpecial = true;
    bool backtrackProtection = true;
    bool preserveBacktrack = true;
    bool examineXBit = false;
    bool resetAtime = false;
    bool expandWildcards = false;
    bool scanRealFileIfSymlink = true;
    bool extendedExitCodes = false;
    U32 maxInfectedObjects = 100;
    bool showFileDetails = false;
    bool quarantine = false;
    bool moveInfected = false;
    std::string moveDirectory;
    bool renameInfected = false;
    bool plainArgsFile = false;
    bool formattedOutput = false;
    bool useDeviceName = true;
    bool workshop = false;
    std::string locale;
    bool machineReadableLog = false;
    bool multiComponent = false;
    bool puaDetection = false;
    SecondaryDetection detectSecondaries = kSecondariesNotGiven;
    bool removeSuspicious = false;
    bool cleanup = false;
    std::string lookupDnsServer;
    std::string customerIdFile;
    std::string machineIdFile;
    bool ignoreCouldNotOpen = false;
    // The "-p=" log file: every printed line is copied there. Opened while the
    // options are read and never replaced afterwards; writing to it leaves the
    // options as they are.
    std::unique_ptr<FILE, FileCloser> logFile;
    // Owner, group and mode that quarantining gives a file ("--quarantine:").
    FileDetails quarantineOwner;

    // Which files count as executable and which archive types are opened:
    // filled from the virus data at start-up, changed by the options.
    ListPtr executableExtensions;
    ListPtr archiveTypeExtensions;
    ListPtr archiveTypes;
    // What to scan, and what to skip or whose access time to put back.
    ListPtr areaList;
    ListPtr exclusionPaths;
    bool exclusionsGiven = false;
    ListPtr exclusionNames;
    ListPtr resetAtimeNames;
    bool resetAtimeNamesGiven = false;
    // The files the exact names above named when the options were read (device
    // and inode). A look-up moves the device it finds to the front of its set,
    // which changes no answer: the sets stay searchable through const options.
    mutable BacktrackSet specialIds, excludedIds, resetAtimeIds, keepAtimeIds;
};

// What a scan counts and decides as it goes: the summary's counters, the exit
// code, how the run stops, the progress display and the prompts answered "All".
struct ScanRun {
    U32 filesSwept = 0, virusesFound = 0, infectedFiles = 0, errors = 0, encryptedFiles = 0,
        compressedFiles = 0, mbrSwept = 0, bootSectorsSwept = 0;
    U32 puaCount = 0;
    U32 suspiciousCount = 0;
    ExitCode exitCode = kExitClean;
    StopState stopState = kStopNone;
    time_t startTime = 0;
    U64 startDevice = 0;
    S32 spinnerIndex = -1;
    U32 lastNameLength = 0;
    S32 lastEngineResult = 0;
    bool cleanupRunning = false;
    // Cleared when the user answers "All": later prompts of that kind are not asked.
    bool confirmRemove = true, confirmDisinfect = true, confirmQuarantine = true,
         confirmMove = true, confirmRename = true;
    // The directories walked so far, kept across the areas with
    // "--preserve-backtrack"; gone once the areas are done.
    std::unique_ptr<BacktrackSet> backtrackList;
    // Whether each device the walk reached holds a file system that the kernel makes
    // up ("--skip-special"): every entry of a device answers alike.
    std::unordered_map<U64, bool> specialDevices;
    // Files the run itself renamed or moved (device and inode): met again later in
    // the walk under their new names, they are neither scanned nor counted twice.
    BacktrackSet producedFiles;
    // The "-move=" folder, opened once when the option is read.
    foundation::UniqueFd moveFolder;
    // Folders kept open after their walk because the engine holds threats found
    // there under their descriptor names, which the clean-up pass still uses:
    // the descriptor and the folder's path as shown.
    std::map<int, std::string> heldFolderNames;
    std::vector<foundation::UniqueFd> heldFolders;
    // Descriptors of scanned files, closed a batch at a time (closeScannedFiles).
    std::vector<int> scannedFiles;
    ~ScanRun();
};
// Closes the descriptors of `run.scannedFiles`: one call for each run of
// consecutive numbers, which is what the walk's one-at-a-time opens give.
void closeScannedFiles(ScanRun& run);

// What one file's detection needs: set by the walker, read and set by the
// engine's callbacks and the actions, cleared before the next file.
struct FileScan {
    bool disinfectPending = false;
    ComRef<IVeskResults2> pendingResult;
    bool topLevelFile = false;
    InfectedState infectedState = kNotInfected;
    bool rescanPass = false;
    bool fileReported = false;
    std::string areaPattern;
    bool executableBit = false;
    bool fileDetailsKnown = false;
    FileDetails scanDetails;  // owner, group and mode, kept with "--show-file-details"
    bool isMailbox = false;
    std::string objectName;
    std::string linkPath;
    std::string linkTarget;
    std::string linkTargetText;
    // Owners of the directory links the walk followed to reach the current
    // directory, outermost first.
    std::vector<uid_t> linkOwners;
    // The file the walker is handing to the engine and its identity, which the
    // callbacks' exclusion checks would otherwise look up again.
    std::string knownPath;
    U64 knownDevice = 0, knownInode = 0;
    // The file handed to the engine: its descriptor and what the descriptor says
    // of itself, the held folder that names it and its name there (-1 and empty
    // when its folder could not be held), and the name the engine is given, which
    // reaches the open file or the held folder, never the path again; it stands
    // for `scannedPath`.
    int scannedFd = -1;
    struct stat scannedInfo {};
    int folderFd = -1;
    std::string folderName;
    std::string engineName;
    std::string scannedPath;
    // The link the file was reached through: its held folder and its name there.
    int linkFolderFd = -1;
    std::string linkName;
    bool suspiciousSeen = false, threatSeen = false;
};

// The run's whole context: the three parts above, and what belongs to none of
// them alone: the engine, its library and the virus-data files it reports.
struct VeskInfo {
    ComRef<ITESK4> engine;
    // The engine's entry for a file given open (null when the engine has none).
    ComRef<ITeskDescriptorScan> descriptorScan;
    const TeskLibrary* library = nullptr;  // the loaded engine library, owned by main

    VeskOptions options;
    ScanRun run;
    FileScan file;

    ComRef<IEnum> dataFileEnum;
    std::string virusDataPath;
    std::string dataDirectory;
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
int initialiseContextLists(VeskOptions& options);
// Reads the data-file list: keeps the enumerator, the container's path and directory.
HRESULT getVirusDataInfo(VeskInfo* ctx);
// Sets an on/off engine option (decimal for "NamespaceSupport") and keeps the
// extension lists in step with it.
HRESULT toggleTESKOption(VeskInfo* ctx, const char* name, U32 type, U32 value);

}  // namespace scanner
