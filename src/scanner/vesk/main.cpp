// vesk: the command-line scanner. This file is the run from process start to the
// option loop, and its end: platform check, context, the pre-scan of the options
// that must act before the engine exists, the engine session, the virus-data
// checks, the reports and the default engine options.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/core/Paths.h"
#include "platform/FileWrappers.h"
#include "platform/Find.h"
#include "platform/Locations.h"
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

// Appended to the client name that startUp gives to InitialiseForClient.
constexpr const char* kPlatform = "Linux/AMD64";
// What the run reports when there is no engine library at all: the framework's
// general failure, as a factory that cannot be had would answer.
constexpr HRESULT kNoEngineLibrary = static_cast<HRESULT>(0x80004005);

// One engine option set before the option loop. `option` is the name the engine gets, `display`
// the one a message to the user shows.
struct DefaultOption {
    const char* option;
    const char* display;
    U32 type;
    U32 value;
};
// The row with an empty `option` ends the table: startUp's loop tests option[0], so a new row must
// go before it.
const DefaultOption VeskDefaultTable[] = {
    {"EnableAutoStop", "--stop-scan", ZELMOR_TYPE_U32, 1},
    {"BehaviourMalware", "Phenarpp", ZELMOR_TYPE_U32, 1},
    {"", "", 0, 0},
};

// The cast through U32 keeps a negative code to eight digits where unsigned long has 64 bits:
// 0x80004005 gives [0x80004005], not [0xffffffff80004005].
std::string codeText(HRESULT r) {
    return fmt("[0x%08lx]", static_cast<unsigned long>(static_cast<U32>(r)));
}

// An error line on standard error, or its record with kind "error".
void sayError(const VeskOptions& options, RecordId id, const std::string& plain) {
    // The record form drops one trailing newline from the text; the plain form keeps it.
    std::string message = plain;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    say(options, 1, stderr, id, kindRecord("error", message), plain);
}

void sayGeneric(const VeskOptions& options, HRESULT r) {
    sayError(options, kRecordVirusEngine, fmt(vskMsg[kMsgEngineInitError], codeText(r).c_str()));
}

// Unlike sayGeneric, this passes the bare number, since the message itself formats the code.
void sayQueryError(const VeskOptions& options, HRESULT r) {
    sayError(options, kRecordVirusEngine,
             fmt(vskMsg[kMsgEngineQueryError], static_cast<unsigned long>(static_cast<U32>(r))));
}

// The start-up state that lives only in main.
struct Startup {
    // On by default, so it takes -ntermhnd to run without the handlers.
    bool terminationHandlers = true;
    bool integrityCheck = false;
    bool integrityInfo = false;
    std::string dataDirectoryOverride;
    bool haveOverride = false;
    bool allowIncompleteData = false;
    bool standAlone = false;
    // A log that could not be opened is only noted here. startUp reports it in its closing checks,
    // after the start reports, and then ends the run.
    bool logOpenFailed = false;
    std::string failedLogName;
    ComRef<IEnum> integrityReport;
};

// The values count up from 0 and index lastPos and values, so P_COUNT must stay last: it gives
// both arrays their size.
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
// A nonzero `prefix` marks an option whose value follows its text in the same argument, such as
// -idedir=.
struct PreRow {
    PreOption id;
    const char* text;
    int prefix;
};
// preScan takes the first row that matches. The texts also serve the echo of the command line,
// where startUp pairs each with its recorded value.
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

// The level only goes up, so a later option cannot undo a higher level that an earlier one asked
// for.
void raise(DisplayLevel& level, DisplayLevel to) {
    if (level < to) level = to;
}

// Consumes the options that must act before the engine exists; records the last
// position and value of each for the qualifier echo.
void preScan(VeskOptions& options, Startup& st, int argc, char** argv, int lastPos[P_COUNT],
             std::string values[P_COUNT]) {
    for (int i = 1; i < argc; ++i) {
        // Arguments from "--" on are left as they are, even those that look like options.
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
        // Options without a value, and those whose value is missing, give an empty string.
        std::string value = hit->prefix && rest ? rest : "";
        // Emptying the argument marks it as used. startUp relies on this when it looks for
        // arguments that are left after a version option.
        argv[i][0] = '\0';
        // The version options are kept out of the echo: their lastPos stays at -1.
        if (hit->id != P_V && hit->id != P_VV && hit->id != P_VERSION && hit->id != P_PCC) {
            lastPos[hit->id] = i;
            values[hit->id] = value;
        }
        switch (hit->id) {
            case P_EEC:
                options.extendedExitCodes = true;
                break;
            case P_NEEC:
                options.extendedExitCodes = false;
                break;
            case P_LOG: {
                FILE* f = setUpLogFile(value.c_str());
                // A failed log ends the pre-scan at once, so the arguments after it are neither
                // emptied nor acted on here.
                if (!f) {
                    st.logOpenFailed = true;
                    st.failedLogName = value;
                    return;
                }
                // With several -p= options, the last log opened takes the place of the one before.
                options.logFile.reset(f);
                break;
            }
            case P_S:
                raise(options.displayLevel, kDisplaySpinner);
                break;
            case P_NS:
                raise(options.displayLevel, kDisplayEveryName);
                break;
            case P_DN:
                raise(options.displayLevel, kDisplayName);
                break;
            case P_NDN:
                raise(options.displayLevel, kDisplaySpinner);
                break;
            case P_SS:
                // Silence takes hold only while no level is set. After an option that has already
                // set one, -ss changes nothing.
                if (options.displayLevel == kDisplayNotSet) options.displayLevel = kDisplaySilent;
                break;
            case P_NSS:
                raise(options.displayLevel, kDisplaySpinner);
                break;
            case P_V:
                // The version modes are plain assignments, so the last one on the command line
                // wins.
                options.versionMode = kVersionShort;
                break;
            case P_VV:
                options.versionMode = kVersionFull;
                break;
            case P_VERSION:
                options.versionMode = kVersionOption;
                break;
            case P_PCC:
                options.versionMode = kVersionConfigs;
                break;
            case P_MRLOG:
                options.machineReadableLog = true;
                break;
            case P_NMRLOG:
                options.machineReadableLog = false;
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
            // No row carries P_COUNT; the case is here so that the switch names every value of the
            // enum.
            case P_COUNT:
                break;
        }
    }
}

// The message for a virus-data status that ends the start-up.
const char* dataErrorText(HRESULT d) {
    // Null means that the status has no text of its own. startUp uses that as a test too: to
    // choose between this text and the generic one, and to decide whether a failed integrity
    // report is fatal at once.
    switch (d) {
        case ZELMOR_TESK_E_MAIN_DATA_MISSING:
            return vskMsg[kMsgEngineInitMainDataMissing];
        case ZELMOR_TESK_E_PART_MISSING:
            return vskMsg[kMsgEngineInitPartMissing];
        case ZELMOR_TESK_E_CHECKSUM:
            return vskMsg[kMsgEngineInitChecksum];
        case ZELMOR_TESK_E_UNRECOGNISED_PART:
            return vskMsg[kMsgEngineInitUnrecognisedPart];
        case ZELMOR_TESK_E_MANIFEST_FORMAT:
            return vskMsg[kMsgEngineInitManifestFormat];
        case ZELMOR_TESK_E_MANIFEST_VERSION:
            return vskMsg[kMsgEngineInitManifestVersion];
        default:
            return nullptr;
    }
}

// Sets one default and returns false only when the engine rejects it, with the exit code already
// set. An option that is merely not applied gives a message, sets `warning` and lets the run go
// on. `warning` is never cleared here, so one flag can serve a series of calls.
bool applyDefault(VeskInfo* ctx, const char* option, U32 type, U32 value, const char* display,
                  bool& warning) {
    HRESULT r = toggleTESKOption(ctx, option, type, value);
    if (r < 0) {
        say(ctx->options, 1, stderr, kRecordInvalidParameters, "\"" + q(display) + "\"\n",
            fmt(vskMsg[kMsgOptionNotAppliedCode], display,
                static_cast<unsigned long>(static_cast<U32>(r))));
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    if (r == ZELMOR_TESK_S_NOT_APPLIED) {
        say(ctx->options, 1, stderr, kRecordInvalidParameters, "\"" + q(display) + "\"\n",
            fmt(vskMsg[kMsgOptionNotApplied], display));
        warning = true;
    }
    return true;
}

// After an engine or virus-data error, the location the run tried, on a line of its
// own, so that a user can tell a missing installation from damaged data.
void sayLocationTried(const VeskOptions& options, const char* what, const std::string& path) {
    const std::string root = foundation::paths::root();
    // With a root of /opt/x the line ends in " (under ZELMOR_ROOT=/opt/x)"; with no root it ends
    // after the path. The temporary string behind the last c_str() lives until the whole call
    // expression is done.
    PRINTF(options, 1, stderr, "%s: %s%s%s\n", what, path.c_str(),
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
    // A variable that is set but empty counts as not set, here and for the next one.
    const char* env = getenv("ZELMOR_FORMATTED_OUTPUT");
    if (env && *env) ctx->options.formattedOutput = true;
    env = getenv("LYR_SKYVET");
    if (env && *env) loop.liveLookupsRequested = true;

    int lastPos[P_COUNT];
    // -1 stands for an option that was not given. Real positions start at 1, because the pre-scan
    // skips argv[0].
    for (int& p : lastPos) p = -1;
    std::string values[P_COUNT];
    // This comes before the first message, since the options it reads decide the log file and the
    // form of what is said.
    preScan(ctx->options, st, argc, argv, lastPos, values);

    // Engine creation.
    HRESULT r = ZELMOR_E_UNEXPECTED;
    IVeskClassFactory2* factory = nullptr;
    if (lib.getClassObject)
        r = lib.getClassObject(&ZELMOR_CLASSID_TESK, &IID_IClassFactory,
                               reinterpret_cast<void**>(&factory));
    // Anything but 0 counts as failure here, positive status codes included, because the factory
    // is used straight afterwards.
    if (r != 0) {
        if (r == ZELMOR_TESK_E_STUB)
            say(ctx->options, 1, stderr, kRecordVirusEngine,
                kindRecord("error", vskMsg[kMsgEngineIsStub]), vskMsg[kMsgEngineIsStub]);
        else
            sayGeneric(ctx->options, r);
        // This exit code together with an empty ctx->engine is how main recognises that no engine
        // was made, and so skips the later clean-up steps.
        ctx->run.exitCode = kExitEngineFailed;
        return false;
    }
    {
        // Holds the factory for this block only, whichever way it is left. The engine made from it
        // lives on in ctx.
        ComRef<IVeskClassFactory2> owner(factory);
        ITESK4* engine = nullptr;
        r = factory->lpVtbl->CreateInstance(factory, nullptr, &ZELMOR_IID_TESK4,
                                            reinterpret_cast<void**>(&engine));
        if (r < 0 || !engine) {
            // A call that reports success but gives no engine would print a success code, so the
            // unexpected-error code is shown in its place.
            sayGeneric(ctx->options, r < 0 ? r : ZELMOR_E_UNEXPECTED);
            ctx->run.exitCode = kExitEngineFailed;
            return false;
        }
        ctx->engine.reset(engine);
        // This interface is optional: when the engine does not offer it, ctx->descriptorScan stays
        // unset and the run goes on.
        ITeskDescriptorScan* ds = nullptr;
        if (engine->lpVtbl->QueryInterface(engine, &ZELMOR_IID_TESK_DESCRIPTOR_SCAN,
                                           reinterpret_cast<void**>(&ds)) >= 0)
            ctx->descriptorScan.reset(ds);
    }
    ITESK4* e = ctx->engine.get();
    // Must precede InitialiseForClient to count during initialisation. The value is passed as text
    // even though its type is U32.
    if (st.standAlone) e->lpVtbl->SetConfigValue(e, "TeskStandAlone", ZELMOR_TYPE_U32, "1");

    // Initialisation.
    std::string client = std::string(vskMsg[kMsgClientName]) + kPlatform;
    HRESULT s = e->lpVtbl->InitialiseForClient(e, client.c_str());
    // The bad temporary directory is tested by name because the sign test catches negative codes
    // only. Other non-negative statuses, such as out-of-date data, let the run go on.
    if (s == ZELMOR_TESK_E_MAIN_DATA_MISSING || s == ZELMOR_TESK_S_BAD_TEMP_DIR || s < 0) {
        if (s == ZELMOR_TESK_E_MAIN_DATA_MISSING) {
            sayError(ctx->options, kRecordVirusEngine, vskMsg[kMsgEngineInitMainDataMissing]);
            sayLocationTried(ctx->options, "Virus data directory", dataDirectoryTried(st));
        } else if (s == ZELMOR_TESK_S_BAD_TEMP_DIR)
            sayError(ctx->options, kRecordVirusEngine, vskMsg[kMsgEngineInitBadTempDir]);
        else
            sayGeneric(ctx->options, s);
        ctx->run.exitCode = kExitEngineFailed;
        return false;
    }
    StartupFacts facts;
    // Old data does not stop the run. The fact is kept for the reports and the option loop, and
    // the virus-data check further down can set it as well.
    facts.dataOutOfDate = s == ZELMOR_TESK_S_DATA_OUT_OF_DATE;
    loop.initialisationStatus = s;

    // Engine set-up.
    if (st.terminationHandlers) zelmorRegisterTerminationHandler();
    // From here on a failure leaves ctx->engine set, so main carries on to Shutdown after startUp
    // returns false.
    r = e->lpVtbl->FinishInitialisation(e);
    if (r < 0) {
        sayGeneric(ctx->options, r);
        ctx->run.exitCode = kExitEngineFailed;
        return false;
    }
    // The data directory and the incomplete-data setting must be in place before getVirusDataInfo
    // below, which gives the status of the virus data.
    if (st.haveOverride) {
        r = e->lpVtbl->SetConfigValue(e, "IdeDir", ZELMOR_TYPE_STRING,
                                      st.dataDirectoryOverride.c_str());
        if (r < 0) {
            sayError(ctx->options, kRecordVirusData, vskMsg[kMsgIdeDirError]);
            ctx->run.exitCode = kExitFatal;
            return false;
        }
    }
    if (st.allowIncompleteData &&
        e->lpVtbl->SetConfigValue(e, "AllowPartialVirusData", ZELMOR_TYPE_U32, "1") < 0) {
        sayError(ctx->options, kRecordVirusData, vskMsg[kMsgIncompleteDataOptionError]);
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    // The setting is sent in both cases, to switch checking off explicitly too, but a failure
    // matters only if checking was asked for.
    r = e->lpVtbl->SetConfigValue(e, "VirusDataIntegrityChecking", ZELMOR_TYPE_U32,
                                  st.integrityCheck ? "1" : "0");
    if (st.integrityCheck && r < 0) {
        say(ctx->options, 1, stderr, kRecordVirusData,
            kindRecord("error", "Error setting --vdb-integrity-check "),
            vskMsg[kMsgIntegrityCheckOptionError]);
        // The run goes on without the check. Clearing the flag skips the integrity report and the
        // manifest version below, and integrityCheckFailed keeps the option out of the echo.
        st.integrityCheck = false;
        facts.integrityCheckFailed = true;
    }
    if (st.integrityCheck && st.integrityInfo) {
        IEnum* report = nullptr;
        r = e->lpVtbl->GetIntegrityReport(e, &ZELMOR_IID_ENUM_FULL_VDB_INTEGRITY_REPORT,
                                          reinterpret_cast<void**>(&report));
        // Taken over before `r` is looked at, so that the report has an owner on every path.
        st.integrityReport.reset(report);
        // A status that dataErrorText knows is not fatal here: the virus-data check that follows
        // judges the data and words the message.
        if (r < 0 && !dataErrorText(r)) {
            sayError(ctx->options, kRecordVirusData, vskMsg[kMsgIntegrityReportError]);
            ctx->run.exitCode = kExitFatal;
            return false;
        }
    }

    // Virus-data check.
    HRESULT d = getVirusDataInfo(ctx);
    switch (d) {
        case ZELMOR_TESK_S_DATA_OUT_OF_DATE:
            facts.dataOutOfDate = true;
            break;
        case ZELMOR_TESK_S_PART_MISSING:
            if (st.allowIncompleteData)
                facts.missingPartTolerated = true;
            else
                d = ZELMOR_TESK_E_PART_MISSING;
            break;
        case ZELMOR_TESK_S_CHECKSUM:
            if (st.allowIncompleteData)
                facts.checksumTolerated = true;
            else
                d = ZELMOR_TESK_E_CHECKSUM;
            break;
        default:
            break;
    }
    if (d == ZELMOR_TESK_S_BAD_TEMP_DIR || d < 0) {
        if (d == ZELMOR_TESK_S_BAD_TEMP_DIR)
            sayError(ctx->options, kRecordVirusEngine, vskMsg[kMsgEngineInitBadTempDir]);
        else if (const char* text = dataErrorText(d)) {
            sayError(ctx->options, kRecordVirusEngine, text);
            sayLocationTried(ctx->options, "Virus data directory", dataDirectoryTried(st));
            sayDataFilesNotLoaded(ctx);
        } else
            sayGeneric(ctx->options, d);
        // The integrity report is printed on this way out too, since the closing checks are not
        // reached. There may be none, in which case the pointer passed is null.
        printIntegrityInfo(ctx->options, st.integrityReport.release());
        ctx->run.exitCode = kExitEngineFailed;
        return false;
    }

    // Lists and notification.
    if (!initialiseExtensionLists(ctx)) {
        // 4 here and 5 below are not engine statuses but fixed numbers that tell the two failures
        // apart: the message shows [0x00000004] or [0x00000005].
        sayGeneric(ctx->options, 4);
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    if (!zelmorManipulateExtensions(ctx)) {
        sayGeneric(ctx->options, 5);
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    r = registerNotification(ctx);
    // As with the factory, any status other than 0 ends the run.
    if (r != 0) {
        sayError(
            ctx->options, kRecordVirusEngine,
            fmt(vskMsg[kMsgNotificationError], static_cast<unsigned long>(static_cast<U32>(r))));
        ctx->run.exitCode = kExitEngineFailed;
        return false;
    }

    // Engine queries.
    facts.integrityCheck = st.integrityCheck;
    // Uses the flag as it stands now, so a check that could not be switched on asks for no
    // manifest version.
    if (st.integrityCheck) {
        r = e->lpVtbl->GetManifestVersion(e, facts.manifestVersion, sizeof facts.manifestVersion);
        if (r < 0) {
            sayQueryError(ctx->options, r);
            ctx->run.exitCode = kExitFatal;
            return false;
        }
        // The last byte is forced to zero, so the text ends inside its buffer whatever the engine
        // wrote. The version texts below get the same treatment.
        facts.manifestVersion[sizeof facts.manifestVersion - 1] = '\0';
    }
    char versionText[100] = {};
    r = e->lpVtbl->GetVersionInfo(e, &facts.version, versionText, sizeof versionText,
                                  &facts.dataDate, &facts.detections, &facts.extendedVersion,
                                  &ZELMOR_IID_ENUM_IDEDETAILS, nullptr);
    if (r < 0) {
        sayQueryError(ctx->options, r);
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    versionText[sizeof versionText - 1] = '\0';
    // The status is kept even on success, because a non-negative code can still tell the reports
    // something.
    facts.versionStatus = r;
    // Gives "4.97.0"; the middle number has at least two digits, so a 7 would read 07. It is set
    // before the data file is read, so there is a version even when that file gives none.
    snprintf(facts.product.version, sizeof facts.product.version, "%u.%02u.%u", 4u, 97u, 0u);
    // No separator is added, so ctx->dataDirectory has to end with one.
    std::string dataFile = ctx->dataDirectory + "zmext.dat";
    // If the library lacks the function or the file cannot be used, the suffix is emptied and the
    // version goes without one.
    if (!lib.getVersionFromDataFile ||
        !lib.getVersionFromDataFile(dataFile.c_str(), &facts.product))
        facts.product.suffix[0] = '\0';
    facts.product.version[sizeof facts.product.version - 1] = '\0';
    facts.product.suffix[sizeof facts.product.suffix - 1] = '\0';
    // An engine that gives no version text is reported with the word for unknown.
    facts.dataVersion = versionText[0] ? versionText : vskMsg[kMsgUnknownUpper];
    struct tm date {};
    TESKTIMEtotm(&facts.dataDate, &date);
    char dateText[64] = {};
    zelmorStrftime(dateText, sizeof dateText, vskMsg[kMsgMonthYearFormat], &date);
    facts.dataDateText = dateText;

    // Reports.
    facts.argc = argc;
    facts.argv = argv;
    // One slot per argument, so the echo keeps the order of the command line. Slots of arguments
    // that the pre-scan did not record stay empty.
    facts.echo.resize(static_cast<size_t>(argc));
    for (const PreRow& row : kPreScan) {
        // Only the last use of an option is echoed: for "-s a -s" the position is 3, so slot 3 is
        // filled and slot 1 stays empty.
        int at = lastPos[row.id];
        if (at < 0) continue;
        // The check was asked for but is not in force, so it is not shown as a setting of this
        // run.
        if (row.id == P_CHECK && facts.integrityCheckFailed) continue;
        facts.echo[static_cast<size_t>(at)] = {row.text, values[row.id]};
    }
    loop.dataOutOfDate = facts.dataOutOfDate;
    r = printStartReports(ctx, facts);
    if (r < 0) {
        sayQueryError(ctx->options, r);
        ctx->run.exitCode = kExitFatal;
        return false;
    }

    // Closing checks.
    if (st.integrityReport) printIntegrityInfo(ctx->options, st.integrityReport.release());
    // Comes after the start reports, so the user has seen them before the run ends on the log
    // error.
    if (st.logOpenFailed) {
        say(ctx->options, 1, stderr, kRecordVirusEngine,
            kindRecord("error", fmt("Failed to open log file '%s'.", q(st.failedLogName).c_str())),
            fmt(vskMsg[kMsgLogFileOpenFailed], st.failedLogName.c_str()));
        ctx->run.exitCode = kExitFatal;
        return false;
    }
    if (ctx->options.versionMode != kVersionNone) {
        // A version option alone ends the run cleanly once the reports are printed. If any
        // argument is still non-empty the run goes on: "-v" stops here, "-v somefile" does not. A
        // "--" also counts, since the pre-scan never empties it.
        bool left = false;
        for (int i = 1; i < argc; ++i)
            if (argv[i][0]) left = true;
        if (!left) {
            ctx->run.exitCode = kExitClean;
            return false;
        }
    }

    // Default engine options.
    if (!applyDefault(ctx, "NamespaceSupport", ZELMOR_TYPE_U32,
                      static_cast<U32>(TESKplatNamespaceSupport()), "-mac", loop.optionWarning))
        return false;
    // The first default that the engine rejects ends the start-up; applyDefault has already given
    // the message and the exit code.
    for (const DefaultOption* row = VeskDefaultTable; row->option[0]; ++row)
        if (!applyDefault(ctx, row->option, row->type, row->value, row->display,
                          loop.optionWarning))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    VENG_SetWrapperMode(VENG_MODE_SCANNER);
    // There is no context yet at this point, so the exit status is a fixed number and not the
    // result of getExitCode.
    if (sanityCheckPlatSettings() != 0) return 255;
    // The walk holds one folder open per level of the tree: a deep tree may take
    // all the descriptors the system lets this process have.
    struct rlimit files {};
    // Raises the soft limit to the hard one, for instance from 1024 to 4096, which needs no
    // special rights. If it fails, the run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    VeskInfo* ctx = initialiseVeskInfo();
    if (!ctx) {
        PRINTF(VeskOptions{}, 1, stderr, "%s", vskMsg[kMsgNoMemoryForEngine]);
        return 255;
    }
    std::unique_ptr<TeskLibrary> lib = loadTeskLibrary();
    // ctx only borrows the library. `lib` stays the owner and lives until main returns, after each
    // path has destroyed ctx.
    ctx->library = lib.get();
    if (!lib->handle) {
        // No engine library at all: the same as a factory that cannot be had.
        sayGeneric(ctx->options, kNoEngineLibrary);
        sayLocationTried(ctx->options, "Engine library", lib->path);
        PRINTF(ctx->options, 1, stderr, "%s\n", lib->error.c_str());
        ctx->run.exitCode = kExitEngineFailed;
        // The status is read from ctx, so it has to be fetched before ctx is destroyed. The other
        // two ways out keep the same order.
        int status = getExitCode(ctx);
        destroyVeskInfo(ctx);
        return status;
    }
    // Declared after `lib` and therefore destroyed before it, so an integrity report still held
    // here is let go while the library object exists.
    Startup st;
    OptionLoopState loop;
    int code = initialiseContextLists(ctx->options);
    bool scan = false;
    if (code != kListsMade) {
        // The code from the failed list set-up is shown as it is, in the same form as an engine
        // status.
        sayGeneric(ctx->options, code);
        ctx->run.exitCode = kExitFatal;
    } else if (startUp(ctx, *lib, st, argc, argv, loop)) {
        // Reached only when startUp returns true. A result of 0 means that there is nothing to
        // scan, and the run goes straight to its end.
        scan = runOptionLoop(ctx, argc, argv, loop) != 0;
    } else if (!ctx->engine && ctx->run.exitCode == kExitEngineFailed) {
        // No factory: nothing further is cleaned up.
        int status = getExitCode(ctx);
        destroyVeskInfo(ctx);
        return status;
    }
    if (scan) scanAndSummarise(ctx);
    int status = getExitCode(ctx);
    // The engine is told to shut down while ctx still holds it, and after the exit status has been
    // taken. The test covers the case where the lists could not be made and no engine was ever
    // created.
    if (ctx->engine) ctx->engine->lpVtbl->Shutdown(ctx->engine.get());
    destroyVeskInfo(ctx);
    return status;
}
