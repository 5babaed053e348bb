// The scanner program's own routines, shared between its files: start-up and
// reports, the command line, the walker, the detection callbacks and actions,
// the summary, live lookups and the clean-up pass.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/Find.h"
#include "scanner/Areas.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

namespace scanner {

// ---- Say.cpp: message helpers --------------------------------------------
std::string fmt(const char* format, ...) ZELMOR_PRINTF_FORMAT(1, 2);
// The plain text, or the information record `id` with `record` when the
// machine-readable log is on. Both texts are printed as they are.
void say(VeskInfo* ctx, int important, FILE* stream, int id, const std::string& record,
         const std::string& plain);
// A record whose text is a kind and a message, each in double quotes.
std::string kindRecord(const char* kind, const std::string& message);
// The name as it goes into a quoted record.
std::string q(const std::string& name);
// Reads a small text file: -1 when it cannot be opened, else the bytes stored.
int readFromTextFile(const char* path, char* buffer, int size, int dropWhiteSpace);

// ---- Reports.cpp: banner, version reports, integrity report ---------------
struct StartupFacts {
    ZelmorProductVersion product{};
    std::string dataVersion;  // "[UNKNOWN]" when the engine gave none
    std::string dataDateText;
    SYSTEMTIME dataDate{};
    U32 version = 0, extendedVersion = 0xFFFFFFFF, detections = 0;
    HRESULT versionStatus = 0;
    char manifestVersion[40] = {};
    bool integrityCheck = false, integrityCheckFailed = false, integrityNoChanged = false;
    bool dataOutOfDate = false, missingPartTolerated = false, checksumTolerated = false;
    int argc = 0;
    char** argv = nullptr;
    // Per argv index: the pre-scan option consumed there and its value, when that
    // index is the option's last position (option empty otherwise).
    std::vector<std::pair<std::string, std::string>> echo;
};
void printIntegrityInfo(VeskInfo* ctx, IEnum* report);
// 0, or a negative ListConfigs result.
HRESULT printStartReports(VeskInfo* ctx, const StartupFacts& facts);

// ---- CommandLine.cpp -------------------------------------------------------
// 1 an argument, -1 too long, 0 end of file.
int getArgFromFile(char* buffer, int size, FILE* file, int plain);
struct OptionLoopState {
    bool liveLookupsRequested = false;
    bool optionWarning = false;
    HRESULT initialisationStatus = 0;
    bool dataOutOfDate = false;
};
// The option loop and the checks after it. 1: go on to scan; 0: the run ends.
int runOptionLoop(VeskInfo* ctx, int argc, char** argv, OptionLoopState& state);

// ---- Summary.cpp -----------------------------------------------------------
void scanAndSummarise(VeskInfo* ctx);
std::string elapsedText(VeskInfo* ctx, long seconds);

// ---- Walker.cpp ------------------------------------------------------------
int veskArea(VeskInfo* ctx, const ScanArea* area, prioList* list, int top, FindData* record);
int veskFileTypeArea(VeskInfo* ctx, const char* path, prioList* list, int top, FindData* record,
                     const char* pattern, int action);
bool isUnrecoverable(S32 result);
// The link's text, read with a buffer that grows; false when it cannot be read.
bool zelmorReadLink(const char* path, std::string& out);

// ---- Notify.cpp ------------------------------------------------------------
HRESULT registerNotification(VeskInfo* ctx);
int askUserYNAQuestion(VeskInfo* ctx, int index, const char* name, U32* flag);
// The location as shown while a link is followed.
std::string shownLocation(const VeskInfo* ctx, const std::string& location);
// The part of the decision about an object that needs no file-system call.
bool passesNameTest(VeskInfo* ctx, const char* path, const std::string& shown);
std::string readText(void* object, HRESULT (*get)(void*, U32, TCHAR*, U32*), bool* ok);

// ---- Actions.cpp -----------------------------------------------------------
// Post-scan actions: 0 clean, 1 still infected, 2 disinfected, 3 dealt with.
int postScanActions(VeskInfo* ctx, const char* scanned, const struct stat* scannedInfo,
                    IEnum** results);
int zelmorOption(VeskInfo* ctx, const char* argument);
int processQuarantineOption(VeskInfo* ctx, const char* list);
// Changes owner and mode of `path` only while it names the file `scanned`
// describes (device and inode, as for removal).
int zelmorQuarantineFile(VeskInfo* ctx, const char* path, const struct stat* scanned);
int zelmorMoveFile(VeskInfo* ctx, const char* path, const char* directory);
int zelmorRenameFile(const char* oldPath, const char* newPath);
std::string addExtraExtensionToFilename(const char* path, const char* extension);
int doesFileHaveExtension(const char* path, const char* extension);

// ---- LiveLookup.cpp --------------------------------------------------------
struct DnsServers {
    std::string at[3];
};
// Where the machine's resolver settings come from; tests put their own in.
using ResolverSource = int (*)(DnsServers& servers);
void setResolverSource(ResolverSource source);  // null: the system resolver
int getLocalDNSsettings(DnsServers& servers);
// The "/etc/resolv.conf" reader, on any file.
int readResolvConf(const char* path, DnsServers& servers);
int configureLYR(VeskInfo* ctx, int requested);

// ---- Cleanup.cpp -----------------------------------------------------------
HRESULT EnableMultiComponent(VeskInfo* ctx, U32 on);
U32 RemoveInfectedThings(VeskInfo* ctx);

}  // namespace scanner
