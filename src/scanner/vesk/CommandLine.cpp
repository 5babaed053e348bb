// The option loop: every argument left after start-up, from the command line and
// from argument files, becomes a scan area, an exclusion name or an option. Then
// live lookups are settled, pending warnings printed and the areas prepared.
#include "scanner/vesk/CommandLine.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/FileAt.h"
#include "platform/Find.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/Exclusions.h"
#include "scanner/ExitCodes.h"
#include "scanner/ExtensionLists.h"
#include "scanner/GenericList.h"
#include "scanner/Matchers.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Actions.h"
#include "scanner/vesk/Cleanup.h"
#include "scanner/vesk/LiveLookup.h"
#include "scanner/vesk/Say.h"

namespace scanner {

namespace {

constexpr int kArgumentBuffer = 1024;

// Command-table flags: which negative forms an option has, and whether its plain
// form switches the engine option off.
enum CommandFlag : U32 {
    kWithN = 0x1,   // "-n<option>"
    kWithNo = 0x2,  // "-no<option>"
    kInverted = 0x100,
};

struct CommandRow {
    const char* text;
    const char* option;
    U32 type;
    U32 flags;
};
const CommandRow VeskCommandTable[] = {
    {"sc", "DynamicDecompression", ZELMOR_TYPE_U32, kWithN},
    {"itb", "IgnoreTemplateBit", ZELMOR_TYPE_U32, kWithN},
    {"e", "Emulation", ZELMOR_TYPE_U32, kWithN},
    {"f", "FullVesk", ZELMOR_TYPE_U32, kWithN},
    {"q", "FullVesk", ZELMOR_TYPE_U32, kInverted},
    {"ole", "OLE2Handling", ZELMOR_TYPE_U32, kWithN},
    {"fm", "FullMacroVesk", ZELMOR_TYPE_U32, kWithN},
    {"fms", "FullMacroVesk", ZELMOR_TYPE_U32, kWithN},
    {"pef", "PEHandling", ZELMOR_TYPE_U32, kWithN},
    {"vba3", "VBA3Handling", ZELMOR_TYPE_U32, kWithN},
    {"vba5", "VBA5Handling", ZELMOR_TYPE_U32, kWithN},
    {"vb5d", "DecompressVBA5", ZELMOR_TYPE_U32, kWithN},
    {"xf", "ExcelFormulaHandling", ZELMOR_TYPE_U32, kWithN},
    {"ppt", "PowerPointMacroHandling", ZELMOR_TYPE_U32, kWithN},
    {"proj", "ProjectHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"eppt", "PowerPointEmbeddedHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"dox95", "OF95DecryptHandling", ZELMOR_TYPE_U32, kWithN},
    {"mhf", "HelpHandling", ZELMOR_TYPE_U32, kWithN},
    {"scrap", "ScrapObjectHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"srp", "SrpStreamHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"of2001", "Office2001Handling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"tnef", "TnefAttachmentHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"uue", "UueDecompression", ZELMOR_TYPE_U32, kWithN},
    {"cab", "MSCabinet", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"loopback", "LoopBackEnabled", ZELMOR_TYPE_U32, kWithN},
    {"actmime", "ActiveMimeHandling", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"dipe", "ExecFileDisinfection", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"mime", "Mime", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"oe", "OutlookExpress", ZELMOR_TYPE_U32, kWithN},
    {"html", "Html", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"elf", "Elf", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"rpm", "Rpm", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"unix-archive", "UnixArchive", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"java", "Java", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"-stop-scan", "EnableAutoStop", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-mobile", "ProductMobile", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-gateway", "ProductGateway", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-cli", "ProductCLI", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-web", "ProductWeb", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-desktop", "ProductDesktop", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-unspecified", "ProductUnspecified", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"platform-unspec", "ProductUnspecified", ZELMOR_TYPE_U32, kWithN | kWithNo},
    {"", "", 0, 0},
};

const char* const kProducts[] = {"ProductMobile", "ProductGateway", "ProductCLI",
                                 "ProductWeb",    "ProductDesktop", "ProductUnspecified"};

bool is(const char* a, const char* option) {
    return isItThisOption(a, option, 0, nullptr) != 0;
}
bool pre(const char* a, const char* option, const char** value) {
    return isItThisOption(a, option, 1, value) != 0;
}

struct FileClose {
    void operator()(FILE* f) const {
        if (f && f != stdin) fclose(f);
    }
};

// One argument's handling: the name a refusal reports and the engine's answers,
// which the option loop checks once the handler returns.
struct Handling {
    std::string text;  // what a refusal names
    HRESULT last = 0;
    HRESULT archive = 0;
};

bool commandTable(VeskInfo* ctx, const char* a, Handling& h) {
    for (const CommandRow* row = VeskCommandTable; row->text[0]; ++row) {
        std::string t = row->text;
        bool inverted = row->flags & kInverted;
        int value = -1;
        if (is(a, ("-" + t).c_str()))
            value = inverted ? 0 : 1;
        else if ((row->flags & kWithN) && is(a, ("-n" + t).c_str()))
            value = 0;
        else if ((row->flags & kWithNo) && is(a, ("-no" + t).c_str()))
            value = 0;
        else if (!inverted && is(a, ("--no" + t).c_str()))
            value = 0;
        if (value < 0) continue;
        h.last = toggleTESKOption(ctx, row->option, row->type, static_cast<U32>(value));
        return true;
    }
    return false;
}

bool engineFamily(VeskInfo* ctx, const char* a, Handling& h) {
    ITESK4* e = ctx->engine.get();
    const char* v = nullptr;
    if (pre(a, "-opt=", &v)) {
        const char* colon = strchr(v, ':');
        if (colon) {
            h.text.assign(v, colon);
            h.last = e->lpVtbl->SetConfigValue(e, h.text.c_str(), ZELMOR_TYPE_STRING, colon + 1);
            if (h.last == ZELMOR_TESK_E_UNKNOWN_OPTION || h.last == ZELMOR_TESK_E_WRONG_TYPE)
                h.last = e->lpVtbl->SetConfigValue(e, h.text.c_str(), ZELMOR_TYPE_U16, colon + 1);
        } else {
            h.text = v;
            h.last = toggleTESKOption(ctx, v, ZELMOR_TYPE_U32, 1);
        }
        return true;
    }
    if (pre(a, "-nopt=", &v) || pre(a, "-noopt=", &v)) {
        h.text = v;
        h.last = toggleTESKOption(ctx, v, ZELMOR_TYPE_U32, 0);
        return true;
    }
    if (pre(a, "-numopt=", &v)) {
        const char* comma = strchr(v, ',');
        h.text = comma ? std::string(v, comma) : std::string(v);
        if (comma)
            h.last = e->lpVtbl->SetConfigValue(e, h.text.c_str(), ZELMOR_TYPE_U16, comma + 1);
        return true;
    }
    if (pre(a, "-group-opt=", &v)) {
        h.text = v;
        h.last = e->lpVtbl->SetConfigValue(e, v, 9, "1");
        return true;
    }
    if (pre(a, "-ngroup-opt=", &v) || pre(a, "-nogroup-opt=", &v)) {
        h.text = v;
        h.last = e->lpVtbl->SetConfigValue(e, v, 9, "0");
        return true;
    }
    if (pre(a, "-recursion-depth=", &v)) {
        h.last = e->lpVtbl->SetConfigValue(e, "MaxRecursionDepth", ZELMOR_TYPE_U16, v);
        return true;
    }
    return false;
}

// Each comma-separated item of `v` through `add`; a failure stops with no memory.
template <class F>
HRESULT eachItem(const char* v, F add) {
    std::string all = v;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!add(item.c_str())) return ZELMOR_E_OUTOFMEMORY;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return 0;
}

HRESULT setProducts(VeskInfo* ctx, U32 on) {
    HRESULT r = 0;
    for (const char* p : kProducts) {
        r = toggleTESKOption(ctx, p, ZELMOR_TYPE_U32, on);
        if (r < 0) break;
    }
    return r;
}

void setMoveDirectory(VeskOptions& options, ScanRun& run, const char* v) {
    options.moveInfected = true;
    options.moveDirectory = v;
    // Opened once, here, and held: files are moved into this very folder however
    // its path changes later. A link on the way counts only when root, or the
    // owner of the folder it leads to, owns it; one that lends another user's
    // folder to root is no folder to move into.
    run.moveFolder.reset(zelmorOpenFolderAt(AT_FDCWD, v, O_PATH));
    if (run.moveFolder) return;
    struct stat st {};
    if (errno != ELOOP && errno != ENOTDIR && zelmorGetFileInfo(v, &st) != 0)
        PRINTF(options, 1, stdout, vskMsg[kMsgDirectoryMissing], v);
    else
        PRINTF(options, 1, stdout, vskMsg[kMsgMustBeDirectory], v);
    ++run.errors;
    run.exitCode = kExitFatal;
    run.stopState = kStopRun;
}

// Flag options of the form "--x" / "--no-x".
struct FlagRow {
    const char* on;
    bool VeskOptions::*field;
};
const FlagRow kFlags[] = {
    {"--ignore-could-not-open", &VeskOptions::ignoreCouldNotOpen},
    {"--zelmor-formatted-output", &VeskOptions::formattedOutput},
    {"--use-device-name", &VeskOptions::useDeviceName},
    {"--scan-real-file-if-symlink", &VeskOptions::scanRealFileIfSymlink},
    {"--follow-symlinks", &VeskOptions::followSymlinks},
    {"--stay-on-filesystem", &VeskOptions::stayOnFilesystem},
    {"--stay-on-machine", &VeskOptions::stayOnMachine},
    {"--skip-special", &VeskOptions::skipSpecial},
    {"--backtrack-protection", &VeskOptions::backtrackProtection},
    {"--preserve-backtrack", &VeskOptions::preserveBacktrack},
    {"--examine-x-bit", &VeskOptions::examineXBit},
    {"--expand-wildcards", &VeskOptions::expandWildcards},
};

// 1 handled, 0 invalid option, -1 handled and the run ends (help).
int fixedOption(VeskInfo* ctx, const char* a, Handling& h, OptionLoopState& st, bool& exclusionMode,
                bool& argsFile, std::string& argsFileName) {
    const char* v = nullptr;
    if (pre(a, "-customer-id-file=", &v))
        ctx->options.customerIdFile = v;
    else if (pre(a, "-machine-id-file=", &v))
        ctx->options.machineIdFile = v;
    else if (pre(a, "-lyr-dns-server=", &v))
        ctx->options.lookupDnsServer = v;
    else if (is(a, "-skyvet"))
        st.liveLookupsRequested = true;
    else if (is(a, "-no-skyvet"))
        st.liveLookupsRequested = false;
    else if (pre(a, "-ext=", &v))
        h.last = eachItem(
            v, [&](const char* x) { return addExtensionToExecutableList(ctx->options, x); });
    else if (pre(a, "-next=", &v))
        h.last = eachItem(
            v, [&](const char* x) { return removeExtensionFromExecutableList(ctx->options, x); });
    else if (is(a, "-exclude") || is(a, "-no-include"))
        exclusionMode = true;
    else if (is(a, "-include") || is(a, "-no-exclude"))
        exclusionMode = false;
    else if (is(a, "-workshop"))
        ctx->options.workshop = true;
    else if (is(a, "-nworkshop") || is(a, "-no-workshop"))
        ctx->options.workshop = false;
    else if (is(a, "-pua")) {
        ctx->options.puaDetection = true;
        h.last = EnableMultiComponent(ctx, 1);
        if (h.last >= 0) h.last = toggleTESKOption(ctx, "PuaDetection", ZELMOR_TYPE_U32, 1);
    } else if (is(a, "-npua") || is(a, "-nopua")) {
        ctx->options.puaDetection = false;
        h.last = EnableMultiComponent(ctx, 0);
        if (h.last >= 0) h.last = toggleTESKOption(ctx, "PuaDetection", ZELMOR_TYPE_U32, 0);
    } else if (is(a, "-sec") || is(a, "-nsec")) {
        U32 on = is(a, "-sec") ? 1 : 0;
        ctx->options.detectSecondaries = on ? kSecondariesOn : kSecondariesOff;
        h.last = toggleTESKOption(ctx, "DetectSecondaries", ZELMOR_TYPE_U32, on);
    } else if (is(a, "-cleanup")) {
        ctx->options.cleanup = true;
        ctx->options.disinfect = true;
        h.last = EnableMultiComponent(ctx, 1);
    } else if (is(a, "-ncleanup") || is(a, "-nocleanup") || is(a, "-no-cleanup")) {
        ctx->options.cleanup = ctx->options.removeInfected = ctx->options.disinfect = false;
        h.last = EnableMultiComponent(ctx, 0);
    } else if (is(a, "-rename"))
        ctx->options.renameInfected = true;
    else if (is(a, "-nrename") || is(a, "-norename") || is(a, "-no-rename"))
        ctx->options.renameInfected = false;
    else if (pre(a, "-move=", &v))
        setMoveDirectory(ctx->options, ctx->run, v);
    else if (is(a, "-nmove") || pre(a, "-nmove=", &v) || pre(a, "-no-move", &v)) {
        ctx->options.moveInfected = false;
        ctx->options.moveDirectory.clear();
        ctx->run.moveFolder.reset();
    } else if (is(a, "-di") || is(a, "-did"))
        ctx->options.disinfect = true;
    else if (is(a, "-ndi") || is(a, "-ndid"))
        ctx->options.disinfect = false;
    else if (is(a, "-c") || is(a, "-nc") || is(a, "-noc")) {
        U32 on = is(a, "-c") ? 1 : 0;
        ctx->run.confirmDisinfect = ctx->run.confirmRemove = ctx->run.confirmQuarantine =
            ctx->run.confirmMove = ctx->run.confirmRename = on;
    } else if (is(a, "-all"))
        ctx->options.scanAllFiles = true;
    else if (is(a, "-nall"))
        ctx->options.scanAllFiles = false;
    else if (is(a, "-b"))
        ctx->options.bell = true;
    else if (is(a, "-nb"))
        ctx->options.bell = false;
    else if (is(a, "-rec"))
        ctx->options.recursive = true;
    else if (is(a, "-nrec"))
        ctx->options.recursive = false;
    else if (is(a, "-remove") || is(a, "-removef"))
        ctx->options.removeInfected = true;
    else if (is(a, "-nremove") || is(a, "-nremovef"))
        ctx->options.removeInfected = false;
    else if (pre(a, "-maxinfobj=", &v))
        ctx->options.maxInfectedObjects = static_cast<U32>(strtoul(v, nullptr, 10));
    else if (pre(a, "--reset-atime=", &v))
        h.last = eachItem(
            v, [&](const char* x) { return addNameToResetAtimeNameList(ctx->options, x, 0); });
    else if (pre(a, "--no-reset-atime=", &v))
        h.last = eachItem(
            v, [&](const char* x) { return addNameToResetAtimeNameList(ctx->options, x, 1); });
    else if (is(a, "--reset-atime"))
        ctx->options.resetAtime = true;
    else if (is(a, "--no-reset-atime"))
        ctx->options.resetAtime = false;
    else if (pre(a, "--args-file=", &v)) {
        argsFile = true;
        argsFileName = v;
    } else if (is(a, "--no-help") || is(a, "-nh") || is(a, "-nv")) {
    } else if (zelmorOption(ctx->options, ctx->run, a)) {
    } else if (is(a, "-suspicious"))
        h.last = toggleTESKOption(ctx, "BehaviourSuspicious", ZELMOR_TYPE_U32, 1);
    else if (is(a, "-nsuspicious"))
        h.last = toggleTESKOption(ctx, "BehaviourSuspicious", ZELMOR_TYPE_U32, 0);
    else if (is(a, "-remove-suspicious") || is(a, "-removef-suspicious"))
        ctx->options.removeSuspicious = true;
    else if (is(a, "-nremove-suspicious") || is(a, "-nremovef-suspicious") ||
             is(a, "-noremove-suspicious") || is(a, "-noremovef-suspicious"))
        ctx->options.removeSuspicious = false;
    else if (is(a, "-controlled"))
        h.last = toggleTESKOption(ctx, "ApplicationControl", ZELMOR_TYPE_U32, 1);
    else if (is(a, "-ncontrolled"))
        h.last = toggleTESKOption(ctx, "ApplicationControl", ZELMOR_TYPE_U32, 0);
    else if (is(a, "-extensive") || is(a, "-nextensive")) {
        U32 on = is(a, "-extensive") ? 1 : 0;
        h.last = toggleTESKOption(ctx, "ExtensiveScan", ZELMOR_TYPE_U32, on);
        if (h.last >= 0) h.last = setProducts(ctx, on);
    } else if (is(a, "-platform-all"))
        h.last = setProducts(ctx, 1);
    else if (is(a, "-nplatform-all") || is(a, "-noplatform-all"))
        h.last = setProducts(ctx, 0);
    else if (is(a, "--disable-args-file-special-chars"))
        ctx->options.plainArgsFile = true;
    else if (is(a, "--ndisable-args-file-special-chars") ||
             is(a, "--nodisable-args-file-special-chars") ||
             is(a, "--no-disable-args-file-special-chars"))
        ctx->options.plainArgsFile = false;
    else if (is(a, "-text"))
        h.last = toggleTESKOption(ctx, "WordText", ZELMOR_TYPE_U32, 1);
    else if (pre(a, "-extract=", &v) || is(a, "-jointext") || is(a, "-scofut") ||
             is(a, "-renametext")) {
    } else if (is(a, "--help") || is(a, "-h")) {
        ctx->run.exitCode = kExitClean;
        printFullHelp(ctx->options);
        return -1;
    } else {
        for (const FlagRow& row : kFlags) {
            std::string off = std::string("--no-") + (row.on + 2);
            if (is(a, row.on))
                ctx->options.*(row.field) = true;
            else if (is(a, off.c_str()))
                ctx->options.*(row.field) = false;
            else
                continue;
            return 1;
        }
        return 0;
    }
    return 1;
}

void refusal(const VeskOptions& options, const std::string& text, HRESULT r) {
    if (r < 0)
        say(options, 1, stderr, kRecordInvalidParameters, "\"" + q(text) + "\"\n",
            fmt(vskMsg[kMsgOptionNotAppliedCode], text.c_str(),
                static_cast<unsigned long>(static_cast<U32>(r))));
    else
        say(options, 1, stderr, kRecordInvalidParameters, "\"" + q(text) + "\"\n",
            fmt(vskMsg[kMsgOptionNotApplied], text.c_str()));
}

// After the option loop: live lookups, pending warnings, exclusions and the
// areas to scan. 1: go on to scan; 0: stop, with the exit code set.
int afterOptions(VeskInfo* ctx, OptionLoopState& st) {
    ITESK4* e = ctx->engine.get();
    char buffer[12] = {};
    HRESULT r = e->lpVtbl->GetConfigValue(e, "LYRDetectionLookups", ZELMOR_TYPE_U32, sizeof buffer,
                                          buffer, nullptr);
    if (r < 0) {
        PRINTF(ctx->options, 1, stdout, vskMsg[kMsgEngineQueryError],
               static_cast<unsigned long>(static_cast<U32>(r)));
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    buffer[sizeof buffer - 1] = '\0';
    long lookups = strtol(buffer, nullptr, 10);
    int answer = 1;
    bool configured = false;
    if (st.liveLookupsRequested && lookups) {
        st.optionWarning = true;
    } else if (st.liveLookupsRequested) {
        answer = configureLYR(ctx, 1);
        configured = true;
    } else if (lookups) {
        answer = configureLYR(ctx, 0);
        configured = true;
        if (answer == 0) {
            HRESULT off = toggleTESKOption(ctx, "LYRDetectionLookups", ZELMOR_TYPE_U32, 0);
            if (off != 0) {
                // Lookups left on without their settings: a failure, not a clean run.
                refusal(ctx->options, "LYRDetectionLookups", off < 0 ? off : 0);
                ctx->run.exitCode = kExitFatal;
                return 0;
            }
        }
    }
    if (configured && answer == 0) st.optionWarning = true;
    if (configured && answer == -1) {
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    if (st.initialisationStatus == ZELMOR_TESK_S_ON_ACCESS_ACTIVE) {
        // Nothing can be scanned while the on-access scanner holds the files: a
        // failure, not a clean run.
        say(ctx->options, 1, stderr, kRecordProductInformation,
            kindRecord(
                "error",
                "Kavrin is active, but cannot be disabled.Please use the Zelmor Anti-Virus GUI."),
            "Zelmor Anti-Virus on-access scanner is active, but cannot be disabled.\n");
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    if (st.optionWarning) {
        std::string w = vskMsg[kMsgOptionsNotSetWarning];
        w = w.substr(1, w.size() - 3);
        say(ctx->options, 1, stderr, kRecordProductInformation, kindRecord("error", w),
            vskMsg[kMsgOptionsNotSetWarning]);
    }
    if (ctx->options.formattedOutput && st.dataOutOfDate) {
        fputs(">>>>DATA_OUTOFDATE\n", stdout);
        fflush(stdout);
    }
    if (ctx->options.backtrackProtection && ctx->options.preserveBacktrack)
        ctx->run.backtrackList = std::make_unique<BacktrackSet>();
    int failed = 0;
    if (!zelmorManipulateExclusions(ctx->options))
        failed = 3;
    else if (!zelmorManipulateAreasOne(ctx->options))
        failed = 6;
    else if (howManyInList(ctx->options.areaList.get()) == 0 &&
             !zelmorManipulateAreasTwo(ctx->options))
        failed = 7;
    if (failed) {
        std::string m = fmt(vskMsg[kMsgEngineInitError],
                            fmt("[0x%08lx]", static_cast<unsigned long>(failed)).c_str());
        m.pop_back();
        say(ctx->options, 1, stderr, kRecordVirusEngine, kindRecord("error", m), m + "\n");
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    if (howManyInList(ctx->options.areaList.get()) == 0) {
        printShortUsage(ctx->options);
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    r = e->lpVtbl->GetConfigValue(e, "FullVesk", ZELMOR_TYPE_U32, sizeof buffer, buffer, nullptr);
    if (r < 0) {
        PRINTF(ctx->options, 1, stdout, vskMsg[kMsgEngineQueryError],
               static_cast<unsigned long>(static_cast<U32>(r)));
        ctx->run.exitCode = kExitFatal;
        return 0;
    }
    buffer[sizeof buffer - 1] = '\0';
    bool full = strtol(buffer, nullptr, 10) != 0;
    say(ctx->options, 0, stdout, kRecordProductInformation,
        kindRecord("info", full ? "Full Scanning" : "Quick Scanning"),
        vskMsg[full ? kMsgFullScanning : kMsgQuickScanning]);
    return 1;
}

}  // namespace

int getArgFromFile(char* buffer, int size, FILE* file, int plain) {
    int c;
    do {
        c = fgetc(file);
    } while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == EOF) return 0;
    int stored = 0;
    bool tooLong = false;
    bool quoting = false;
    auto store = [&](int ch) {
        if (stored < size - 1)
            buffer[stored++] = static_cast<char>(ch);
        else
            tooLong = true;
    };
    while (c != EOF) {
        if (c == '"') {
            quoting = !quoting;
        } else if (c == '\\' && !plain) {
            int n = fgetc(file);
            if (n == EOF) break;
            switch (n) {
                case 'b':
                    store('\b');
                    break;
                case 'f':
                    store('\f');
                    break;
                case 'n':
                    store('\n');
                    break;
                case 'r':
                    store('\r');
                    break;
                case 't':
                    store('\t');
                    break;
                default:
                    if (n >= '0' && n <= '7') {
                        int value = n - '0';
                        int digits = 1;
                        int d = fgetc(file);
                        while (digits < 3 && d >= '0' && d <= '7') {
                            value = value * 8 + (d - '0');
                            ++digits;
                            d = fgetc(file);
                        }
                        store(value & 0xFF);
                        c = d;  // the character after the digits is handled normally
                        continue;
                    }
                    store(n);
            }
        } else if (!quoting && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            break;
        } else {
            store(c);
        }
        c = fgetc(file);
    }
    buffer[stored] = '\0';
    return tooLong ? -1 : 1;
}

int runOptionLoop(VeskInfo* ctx, int argc, char** argv, OptionLoopState& st) {
    std::unique_ptr<FILE, FileClose> argumentFile;
    int argumentIndex = 0;
    long fileArgumentCount = 0;
    bool afterDoubleDash = false;
    bool exclusionMode = false;
    char buffer[kArgumentBuffer];
    for (;;) {
        std::string argument;
        bool fromFile = false;
        if (argumentFile) {
            int got = getArgFromFile(buffer, sizeof buffer, argumentFile.get(),
                                     static_cast<int>(ctx->options.plainArgsFile));
            ++fileArgumentCount;
            if (got == 0) {
                argumentFile.reset();
                continue;
            }
            if (got < 0) {
                std::string start(buffer, strnlen(buffer, 10));
                say(ctx->options, 1, stderr, kRecordInvalidParameters, "\"" + q(start) + "\"\n",
                    fmt(vskMsg[kMsgArgsFileArgumentTooLong], fileArgumentCount, buffer));
                continue;
            }
            argument = buffer;
            fromFile = true;
        } else {
            if (++argumentIndex >= argc) break;
            if (!argv[argumentIndex][0]) continue;
            argument = argv[argumentIndex];
        }
        const char* a = argument.c_str();
        if (!afterDoubleDash && is(a, "--")) {
            afterDoubleDash = true;
            continue;
        }
        if (afterDoubleDash || a[0] != '-') {
            if (exclusionMode)
                addNameToExclusionNameList(ctx->options, a);
            else
                addFileToAreaList(ctx->options, a);
            continue;
        }
        Handling h;
        h.text = argument;
        bool argsFile = false;
        std::string argsFileName;
        int handled = 1;
        if (processArchiveOption(ctx, a, &h.last, &h.archive)) {
        } else if (commandTable(ctx, a, h)) {
        } else if (engineFamily(ctx, a, h)) {
        } else {
            handled = fixedOption(ctx, a, h, st, exclusionMode, argsFile, argsFileName);
        }
        if (handled < 0) return 0;
        if (handled == 0) {
            say(ctx->options, 1, stderr, kRecordInvalidParameters, "\"" + q(argument) + "\"\n",
                fmt(vskMsg[kMsgInvalidOption], a));
            ctx->run.exitCode = kExitFatal;
            printFullHelp(ctx->options);
            return 0;
        }
        if (argsFile) {
            if (fromFile) {
                say(ctx->options, 1, stderr, kRecordBadOption, "\"" + q(argument) + "\"\n",
                    fmt(vskMsg[kMsgArgsFileNested], a));
            } else {
                FILE* f =
                    argsFileName == "-"
                        ? stdin
                        : (argsFileName.empty() ? nullptr : fopen(argsFileName.c_str(), "rb"));
                if (!f) {
                    say(ctx->options, 1, stderr, kRecordBadOption, "\"" + q(argsFileName) + "\"\n",
                        fmt(vskMsg[kMsgArgsFileOpenFailed], argsFileName.c_str()));
                    ctx->run.exitCode = kExitFatal;
                    return 0;
                }
                argumentFile.reset(f);
            }
        }
        if (ctx->run.stopState == kStopWithUsage) printShortUsage(ctx->options);
        if (ctx->run.stopState != kStopNone) return 0;
        if (h.last < 0) {
            refusal(ctx->options, h.text, h.last);
            ctx->run.exitCode = kExitFatal;
            return 0;
        }
        if (h.last == ZELMOR_TESK_S_NOT_APPLIED || h.archive == ZELMOR_TESK_S_NOT_APPLIED) {
            refusal(ctx->options, h.text, 0);
            st.optionWarning = true;
        }
    }
    return afterOptions(ctx, st);
}

}  // namespace scanner
