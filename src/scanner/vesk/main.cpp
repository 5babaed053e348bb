// vesk: the command-line scanner. This file is the run from process start to the
// option loop, and its end: platform check, context, the pre-scan of the options
// that must act before the engine exists, the engine session, the virus-data
// checks, the reports and the default engine options.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/core/Paths.h"
#include "platform/FileWrappers.h"
#include "platform/Find.h"
#include "scanner/ComRef.h"
#include "scanner/ExitCodes.h"
#include "scanner/ExtensionLists.h"
#include "scanner/Matchers.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/Termination.h"
#include "scanner/TeskLibrary.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/CommandLine.h"
#include "scanner/vesk/Notify.h"
#include "scanner/vesk/Reports.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Summary.h"

using namespace scanner;

namespace {

constexpr const char* kPlatform = "Linux/AMD64";

struct DefaultOption {
    const char* option;
    const char* display;
    U32 type;
    U32 value;
};
const DefaultOption VeskDefaultTable[] = {
    {"EnableAutoStop", "--stop-scan", 3, 1},
    {"BehaviourMalware", "Phenarpp", 3, 1},
    {"", "", 0, 0},
};

std::string codeText(HRESULT r) {
    return fmt("[0x%08lx]", static_cast<unsigned long>(static_cast<U32>(r)));
}

// An error line on standard error, or its record with kind "error".
void sayError(VeskInfo* ctx, int id, const std::string& plain) {
    std::string message = plain;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    say(ctx, 1, stderr, id, kindRecord("error", message), plain);
}

void sayGeneric(VeskInfo* ctx, HRESULT r) {
    sayError(ctx, 11, fmt(vskMsg[2], codeText(r).c_str()));
}

void sayQueryError(VeskInfo* ctx, HRESULT r) {
    sayError(ctx, 11, fmt(vskMsg[11], static_cast<unsigned long>(static_cast<U32>(r))));
}

// The start-up state that lives only in main.
struct Startup {
    bool terminationHandlers = true;
    bool integrityCheck = false;
    bool integrityInfo = false;
    std::string dataDirectoryOverride;
    bool haveOverride = false;
    bool allowIncompleteData = false;
    bool standAlone = false;
    bool logOpenFailed = false;
    std::string failedLogName;
    ComRef<IEnum> integrityReport;
};

enum PreOption {
    P_EEC,
    P_NEEC,
    P_LOG,
    P_S,
    P_NS,
    P_DN,
    P_NDN,
    P_SS,
    P_NSS,
    P_V,
    P_VV,
    P_VERSION,
    P_PCC,
    P_MRLOG,
    P_NMRLOG,
    P_TERMHND,
    P_NTERMHND,
    P_CHECK,
    P_NCHECK,
    P_INFO,
    P_NINFO,
    P_IDEDIR,
    P_INCOMPLETE,
    P_STANDALONE,
    P_COUNT
};
struct PreRow {
    PreOption id;
    const char* text;
    int prefix;
};
const PreRow kPreScan[] = {
    {P_EEC, "-eec", 0},
    {P_NEEC, "-neec", 0},
    {P_LOG, "-p=", 1},
    {P_S, "-s", 0},
    {P_NS, "-ns", 0},
    {P_DN, "-dn", 0},
    {P_NDN, "-ndn", 0},
    {P_SS, "-ss", 0},
    {P_NSS, "-nss", 0},
    {P_V, "-v", 0},
    {P_VV, "-vv", 0},
    {P_VERSION, "--version", 0},
    {P_PCC, "-pcc", 0},
    {P_MRLOG, "-mrlog", 0},
    {P_NMRLOG, "-nmrlog", 0},
    {P_TERMHND, "-termhnd", 0},
    {P_NTERMHND, "-ntermhnd", 0},
    {P_CHECK, "--vdb-integrity-check", 0},
    {P_NCHECK, "--no-vdb-integrity-check", 0},
    {P_INFO, "--vdb-integrity-info", 0},
    {P_NINFO, "--no-vdb-integrity-info", 0},
    {P_IDEDIR, "-idedir=", 1},
    {P_INCOMPLETE, "--use-incomplete-virus-data", 0},
    {P_STANDALONE, "-standalone", 0},
};

void raise(U32& level, U32 to) {
    if (level < to) level = to;
}

// Consumes the options that must act before the engine exists; records the last
// position and value of each for the qualifier echo.
void preScan(VeskInfo* ctx, Startup& st, int argc, char** argv, int lastPos[P_COUNT],
             std::string values[P_COUNT]) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return;
        const PreRow* hit = nullptr;
        const char* rest = nullptr;
        for (const PreRow& row : kPreScan) {
            if (isItThisOption(argv[i], row.text, row.prefix, &rest)) {
                hit = &row;
                break;
            }
        }
        if (!hit) continue;
        std::string value = hit->prefix && rest ? rest : "";
        argv[i][0] = '\0';
        if (hit->id != P_V && hit->id != P_VV && hit->id != P_VERSION && hit->id != P_PCC) {
            lastPos[hit->id] = i;
            values[hit->id] = value;
        }
        switch (hit->id) {
            case P_EEC:
                ctx->extendedExitCodes = 1;
                break;
            case P_NEEC:
                ctx->extendedExitCodes = 0;
                break;
            case P_LOG: {
                FILE* f = setUpLogFile(value.c_str());
                if (!f) {
                    st.logOpenFailed = true;
                    st.failedLogName = value;
                    return;
                }
                ctx->logFile.reset(f);
                break;
            }
            case P_S:
                raise(ctx->displayLevel, 2);
                break;
            case P_NS:
                raise(ctx->displayLevel, 4);
                break;
            case P_DN:
                raise(ctx->displayLevel, 3);
                break;
            case P_NDN:
                raise(ctx->displayLevel, 2);
                break;
            case P_SS:
                if (ctx->displayLevel == 0) ctx->displayLevel = 1;
                break;
            case P_NSS:
                raise(ctx->displayLevel, 2);
                break;
            case P_V:
                ctx->versionMode = 1;
                break;
            case P_VV:
                ctx->versionMode = 2;
                break;
            case P_VERSION:
                ctx->versionMode = 3;
                break;
            case P_PCC:
                ctx->versionMode = 4;
                break;
            case P_MRLOG:
                ctx->machineReadableLog = 1;
                break;
            case P_NMRLOG:
                ctx->machineReadableLog = 0;
                break;
            case P_TERMHND:
                st.terminationHandlers = true;
                break;
            case P_NTERMHND:
                st.terminationHandlers = false;
                break;
            case P_CHECK:
                st.integrityCheck = true;
                break;
            case P_NCHECK:
                st.integrityCheck = false;
                break;
            case P_INFO:
                st.integrityInfo = true;
                break;
            case P_NINFO:
                st.integrityInfo = false;
                break;
            case P_IDEDIR:
                st.dataDirectoryOverride = value;
                st.haveOverride = true;
                break;
            case P_INCOMPLETE:
                st.allowIncompleteData = true;
                break;
            case P_STANDALONE:
                st.standAlone = true;
                break;
            case P_COUNT:
                break;
        }
    }
}

// The message for a virus-data status that ends the start-up.
const char* dataErrorText(HRESULT d) {
    switch (static_cast<U32>(d)) {
        case 0x80040220:
            return vskMsg[4];
        case 0x8004022D:
            return vskMsg[5];
        case 0x8004022F:
            return vskMsg[6];
        case 0x80040245:
            return vskMsg[7];
        case 0x80040246:
            return vskMsg[8];
        case 0x80040247:
            return vskMsg[9];
        default:
            return nullptr;
    }
}

bool applyDefault(VeskInfo* ctx, const char* option, U32 type, U32 value, const char* display,
                  bool& warning) {
    HRESULT r = toggleTESKOption(ctx, option, type, value);
    if (r < 0) {
        say(ctx, 1, stderr, 9, "\"" + q(display) + "\"\n",
            fmt(vskMsg[53], display, static_cast<unsigned long>(static_cast<U32>(r))));
        ctx->exitCode = 0x224;
        return false;
    }
    if (r == ZELMOR_TESK_S_NOT_APPLIED) {
        say(ctx, 1, stderr, 9, "\"" + q(display) + "\"\n", fmt(vskMsg[54], display));
        warning = true;
    }
    return true;
}

// After an engine or virus-data error, the location the run tried, on a line of its
// own, so that a user can tell a missing installation from damaged data.
void sayLocationTried(VeskInfo* ctx, const char* what, const std::string& path) {
    const std::string root = foundation::paths::root();
    PRINTF(ctx, 1, stderr, "%s: %s%s%s\n", what, path.c_str(),
           root.empty() ? "" : " (under ZELMOR_ROOT=", root.empty() ? "" : (root + ")").c_str());
}

std::string dataDirectoryTried(const Startup& st) {
    return st.haveOverride ? st.dataDirectoryOverride
                           : foundation::paths::get(foundation::paths::Location::VirusData);
}

// The start of the run up to the option loop: environment, early options, engine
// creation, initialisation and set-up; false when the run ends before the loop.
bool startUp(VeskInfo* ctx, TeskLibrary& lib, Startup& st, int argc, char** argv,
             OptionLoopState& loop) {
    const char* env = getenv("ZELMOR_FORMATTED_OUTPUT");
    if (env && *env) ctx->formattedOutput = 1;
    env = getenv("LYR_SKYVET");
    if (env && *env) loop.liveLookupsRequested = true;

    int lastPos[P_COUNT];
    for (int& p : lastPos) p = -1;
    std::string values[P_COUNT];
    preScan(ctx, st, argc, argv, lastPos, values);

    // Engine creation.
    HRESULT r = ZELMOR_E_UNEXPECTED;
    IVeskClassFactory2* factory = nullptr;
    if (lib.getClassObject)
        r = lib.getClassObject(&ZELMOR_CLASSID_TESK, &IID_IClassFactory,
                               reinterpret_cast<void**>(&factory));
    if (r != 0) {
        if (static_cast<U32>(r) == 0x80040215)
            say(ctx, 1, stderr, 11, kindRecord("error", vskMsg[18]), vskMsg[18]);
        else
            sayGeneric(ctx, r);
        ctx->exitCode = 0x220;
        return false;
    }
    {
        ComRef<IVeskClassFactory2> owner(factory);
        ITESK4* engine = nullptr;
        r = factory->lpVtbl->CreateInstance(factory, nullptr, &ZELMOR_IID_TESK4,
                                            reinterpret_cast<void**>(&engine));
        if (r < 0 || !engine) {
            sayGeneric(ctx, r < 0 ? r : ZELMOR_E_UNEXPECTED);
            ctx->exitCode = 0x220;
            return false;
        }
        ctx->engine.reset(engine);
    }
    ITESK4* e = ctx->engine.get();
    if (st.standAlone) e->lpVtbl->SetConfigValue(e, "TeskStandAlone", 3, "1");

    // Initialisation.
    std::string client = std::string(vskMsg[19]) + kPlatform;
    HRESULT s = e->lpVtbl->InitialiseForClient(e, client.c_str());
    if (static_cast<U32>(s) == 0x80040220 || static_cast<U32>(s) == 0x0004021F || s < 0) {
        if (static_cast<U32>(s) == 0x80040220) {
            sayError(ctx, 11, vskMsg[4]);
            sayLocationTried(ctx, "Virus data directory", dataDirectoryTried(st));
        } else if (static_cast<U32>(s) == 0x0004021F)
            sayError(ctx, 11, vskMsg[3]);
        else
            sayGeneric(ctx, s);
        ctx->exitCode = 0x220;
        return false;
    }
    StartupFacts facts;
    facts.dataOutOfDate = static_cast<U32>(s) == 0x0004021E;
    loop.initialisationStatus = s;

    // Engine set-up.
    if (st.terminationHandlers) zelmorRegisterTerminationHandler();
    r = e->lpVtbl->FinishInitialisation(e);
    if (r < 0) {
        sayGeneric(ctx, r);
        ctx->exitCode = 0x220;
        return false;
    }
    if (st.haveOverride) {
        r = e->lpVtbl->SetConfigValue(e, "IdeDir", 10, st.dataDirectoryOverride.c_str());
        if (r < 0) {
            sayError(ctx, 12, vskMsg[13]);
            ctx->exitCode = 0x224;
            return false;
        }
    }
    if (st.allowIncompleteData &&
        e->lpVtbl->SetConfigValue(e, "AllowPartialVirusData", 3, "1") < 0) {
        sayError(ctx, 12, vskMsg[15]);
        ctx->exitCode = 0x224;
        return false;
    }
    r = e->lpVtbl->SetConfigValue(e, "VirusDataIntegrityChecking", 3,
                                  st.integrityCheck ? "1" : "0");
    if (st.integrityCheck && r < 0) {
        say(ctx, 1, stderr, 12, kindRecord("error", "Error setting --vdb-integrity-check "),
            vskMsg[16]);
        st.integrityCheck = false;
        facts.integrityCheckFailed = true;
    }
    if (st.integrityCheck && st.integrityInfo) {
        IEnum* report = nullptr;
        r = e->lpVtbl->GetIntegrityReport(e, &ZELMOR_IID_ENUM_FULL_VDB_INTEGRITY_REPORT,
                                          reinterpret_cast<void**>(&report));
        st.integrityReport.reset(report);
        if (r < 0 && !dataErrorText(r)) {
            sayError(ctx, 12, vskMsg[17]);
            ctx->exitCode = 0x224;
            return false;
        }
    }

    // Virus-data check.
    HRESULT d = getVirusDataInfo(ctx);
    switch (static_cast<U32>(d)) {
        case 0x0004021E:
            facts.dataOutOfDate = true;
            break;
        case 0x0004022E:
            if (st.allowIncompleteData)
                facts.missingPartTolerated = true;
            else
                d = static_cast<HRESULT>(0x8004022D);
            break;
        case 0x00040230:
            if (st.allowIncompleteData)
                facts.checksumTolerated = true;
            else
                d = static_cast<HRESULT>(0x8004022F);
            break;
        default:
            break;
    }
    if (static_cast<U32>(d) == 0x0004021F || d < 0) {
        if (static_cast<U32>(d) == 0x0004021F)
            sayError(ctx, 11, vskMsg[3]);
        else if (const char* text = dataErrorText(d)) {
            sayError(ctx, 11, text);
            sayLocationTried(ctx, "Virus data directory", dataDirectoryTried(st));
        } else
            sayGeneric(ctx, d);
        printIntegrityInfo(ctx, st.integrityReport.release());
        ctx->exitCode = 0x220;
        return false;
    }

    // Lists and notification.
    if (!initialiseExtensionLists(ctx)) {
        sayGeneric(ctx, 4);
        ctx->exitCode = 0x224;
        return false;
    }
    if (!zelmorManipulateExtensions(ctx)) {
        sayGeneric(ctx, 5);
        ctx->exitCode = 0x224;
        return false;
    }
    r = registerNotification(ctx);
    if (r != 0) {
        sayError(ctx, 11, fmt(vskMsg[10], static_cast<unsigned long>(static_cast<U32>(r))));
        ctx->exitCode = 0x220;
        return false;
    }

    // Engine queries.
    facts.integrityCheck = st.integrityCheck;
    if (st.integrityCheck) {
        r = e->lpVtbl->GetManifestVersion(e, facts.manifestVersion, sizeof facts.manifestVersion);
        if (r < 0) {
            sayQueryError(ctx, r);
            ctx->exitCode = 0x224;
            return false;
        }
        facts.manifestVersion[sizeof facts.manifestVersion - 1] = '\0';
    }
    char versionText[100] = {};
    r = e->lpVtbl->GetVersionInfo(e, &facts.version, versionText, sizeof versionText,
                                  &facts.dataDate, &facts.detections, &facts.extendedVersion,
                                  &ZELMOR_IID_ENUM_IDEDETAILS, nullptr);
    if (r < 0) {
        sayQueryError(ctx, r);
        ctx->exitCode = 0x224;
        return false;
    }
    versionText[sizeof versionText - 1] = '\0';
    facts.versionStatus = r;
    snprintf(facts.product.version, sizeof facts.product.version, "%u.%02u.%u", 4u, 97u, 0u);
    std::string dataFile = ctx->dataDirectory + "zmext.dat";
    if (!lib.getVersionFromDataFile ||
        !lib.getVersionFromDataFile(dataFile.c_str(), &facts.product))
        facts.product.suffix[0] = '\0';
    facts.product.version[sizeof facts.product.version - 1] = '\0';
    facts.product.suffix[sizeof facts.product.suffix - 1] = '\0';
    facts.dataVersion = versionText[0] ? versionText : vskMsg[20];
    struct tm date {};
    TESKTIMEtotm(&facts.dataDate, &date);
    char dateText[64] = {};
    zelmorStrftime(dateText, sizeof dateText, vskMsg[27], &date);
    facts.dataDateText = dateText;

    // Reports.
    facts.argc = argc;
    facts.argv = argv;
    facts.echo.resize(static_cast<size_t>(argc));
    for (const PreRow& row : kPreScan) {
        int at = lastPos[row.id];
        if (at < 0) continue;
        if (row.id == P_CHECK && facts.integrityCheckFailed) continue;
        facts.echo[static_cast<size_t>(at)] = {row.text, values[row.id]};
    }
    loop.dataOutOfDate = facts.dataOutOfDate;
    r = printStartReports(ctx, facts);
    if (r < 0) {
        sayQueryError(ctx, r);
        ctx->exitCode = 0x224;
        return false;
    }

    // Closing checks.
    if (st.integrityReport) printIntegrityInfo(ctx, st.integrityReport.release());
    if (st.logOpenFailed) {
        say(ctx, 1, stderr, 11,
            kindRecord("error", fmt("Failed to open log file '%s'.", q(st.failedLogName).c_str())),
            fmt(vskMsg[55], st.failedLogName.c_str()));
        ctx->exitCode = 0x224;
        return false;
    }
    if (ctx->versionMode != 0) {
        bool left = false;
        for (int i = 1; i < argc; ++i)
            if (argv[i][0]) left = true;
        if (!left) {
            ctx->exitCode = 0;
            return false;
        }
    }

    // Default engine options.
    if (!applyDefault(ctx, "NamespaceSupport", 3, 3, "-mac", loop.optionWarning)) return false;
    for (const DefaultOption* row = VeskDefaultTable; row->option[0]; ++row)
        if (!applyDefault(ctx, row->option, row->type, row->value, row->display,
                          loop.optionWarning))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    VENG_SetWrapperMode(VENG_MODE_SCANNER);
    if (sanityCheckPlatSettings() != 0) return 255;
    VeskInfo* ctx = initialiseVeskInfo();
    if (!ctx) {
        PRINTF(nullptr, 1, stderr, "%s", vskMsg[1]);
        return 255;
    }
    std::unique_ptr<TeskLibrary> lib = loadTeskLibrary();
    ctx->library = lib.get();
    if (!lib->handle) {
        // No engine library at all: the same as a factory that cannot be had.
        sayGeneric(ctx, static_cast<HRESULT>(0x80004005));
        sayLocationTried(ctx, "Engine library", lib->path);
        PRINTF(ctx, 1, stderr, "%s\n", lib->error.c_str());
        ctx->exitCode = 0x220;
        int status = getExitCode(ctx);
        destroyVeskInfo(ctx);
        return status;
    }
    Startup st;
    OptionLoopState loop;
    int code = initialiseContextLists(ctx);
    bool scan = false;
    if (code != 0) {
        sayGeneric(ctx, code);
        ctx->exitCode = 0x224;
    } else if (startUp(ctx, *lib, st, argc, argv, loop)) {
        scan = runOptionLoop(ctx, argc, argv, loop) != 0;
    } else if (!ctx->engine && ctx->exitCode == 0x220) {
        // No factory: nothing further is cleaned up.
        int status = getExitCode(ctx);
        destroyVeskInfo(ctx);
        return status;
    }
    if (scan) scanAndSummarise(ctx);
    int status = getExitCode(ctx);
    if (ctx->engine) ctx->engine->lpVtbl->Shutdown(ctx->engine.get());
    destroyVeskInfo(ctx);
    return status;
}
