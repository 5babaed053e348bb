// The notify object the engine calls while it scans a file: what each object,
// detection, error and classification means to the scanner, and the yes/no/all
// prompt that gates every action.
#include "scanner/vesk/Notify.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/Find.h"
#include "scanner/ComRef.h"
#include "scanner/Exclusions.h"
#include "scanner/ExtensionLists.h"
#include "scanner/FileDetails.h"
#include "scanner/GenericList.h"
#include "scanner/Matchers.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/Termination.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Walker.h"

namespace scanner {

namespace {

// Threat types the engine interface has no names for, named by how a detection
// of each is reported: the first as a virus fragment, the other two as a virus.
enum UnnamedThreatType : S32 {
    kThreatFragmentKind = 2,
    kThreatVirusKindA = 3,
    kThreatVirusKindB = 7,
};

// The vtable pointer comes first because the engine receives a bare pointer to this object and
// finds the callbacks through it. The signature lets each callback that takes `self` check what it
// was given, and the count decides when Release deletes the object. Nothing about a scan is kept
// here; that state travels in the VeskInfo passed as context.
struct CIVeskNotify {
    const IVeskNotify3Vtbl* lpVtbl;
    GUID signature;
    std::atomic<U32> count;
};

// Null, or an object whose signature bytes are not ZELMOR_IID_VESKNOTIFY3, is refused. The
// callbacks run this check before they use the count or the context.
bool valid(void* self) {
    auto* n = static_cast<CIVeskNotify*>(self);
    return n && (&n->signature == &ZELMOR_IID_VESKNOTIFY3 ||
                 memcmp(&n->signature, &ZELMOR_IID_VESKNOTIFY3, sizeof(GUID)) == 0);
}

// The new count is returned as a signed HRESULT, so it must stay positive: a count of 0x7FFFFFFE
// still goes up to 0x7FFFFFFF, but the next call is refused with an error. QueryInterface relies
// on this when it reads a negative result as failure.
HRESULT AddRef(void* self) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* n = static_cast<CIVeskNotify*>(self);
    U32 c = n->count.load();
    if (c >= 0x7FFFFFFF) return ZELMOR_E_UNEXPECTED;
    return static_cast<HRESULT>(++n->count);
}

// A count of 1 drops to 0, the object is deleted and 0 is returned. A count that is already 0, as
// it is right after creation, is not decremented, which would wrap it, but the object is deleted
// all the same. After a return of 0 the pointer must not be used again.
HRESULT Release(void* self) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* n = static_cast<CIVeskNotify*>(self);
    U32 c = n->count.load();
    if (c > 0) c = --n->count;
    if (c == 0) delete n;
    return static_cast<HRESULT>(c);
}

// Both accepted interface ids lead to the same pointer, since the object has just one vtable. The
// reference is taken before `out` is filled, and `out` is nulled when the id is unknown or the
// reference is refused, so the caller never gets a pointer it holds no reference for.
HRESULT QueryInterface(void* self, REFIID iid, void** out) {
    if (!valid(self) || !iid || !out) return ZELMOR_E_INVALIDARG;
    if (memcmp(iid, &ZELMOR_IID_VESKNOTIFY3, sizeof(GUID)) != 0 &&
        memcmp(iid, &IID_IUnknown, sizeof(GUID)) != 0) {
        *out = nullptr;
        return ZELMOR_E_NOINTERFACE;
    }
    if (AddRef(self) < 0) {
        *out = nullptr;
        return ZELMOR_E_UNEXPECTED;
    }
    *out = self;
    return 0;
}

// Just the text after the last dot counts: "setup.tar.gz" is looked up as "gz", first among the
// executable extensions and then among the archive types. A name with no dot and a name ending in
// a dot both give an empty extension, and for these only the "." entry of the executable list is
// tried.
bool isExecutableExtension(const VeskOptions& options, const char* shown) {
    const char* last = getFileNamePtr(shown);
    const char* dot = strrchr(last, '.');
    // List entries carry no dot; "." stands for files without an extension.
    const char* ext = dot ? dot + 1 : "";
    auto inList = [&](genericList* list, const char* e) {
        const S32 count = howManyInList(list);
        for (S32 i = 0; i < count; ++i)
            if (cmpExtensions(e, static_cast<const char*>(getNthItemInList(list, i))) == 0)
                return true;
        return false;
    };
    if (*ext)
        return inList(options.executableExtensions.get(), ext) ||
               inList(options.archiveTypeExtensions.get(), ext);
    return inList(options.executableExtensions.get(), ".");
}

// A file the engine is about to scan (the file handed to it, or a member of
// it): scanned, or skipped by name, as special or as excluded.
HRESULT fileFound(const VeskOptions& options, ScanRun& run, FileScan& file, const TCHAR* path) {
    // A requested stop comes before any test, so no further file is started once it is set.
    if (zelmorShouldWeStop()) return ZELMOR_TESK_NOTIFY_STOP;
    // The engine names the file by the descriptor it was given: the path it stands
    // for decides.
    const std::string real = scannedLocation(file, path);
    std::string shown = shownLocation(file, real);
    // The tests run from left to right and end at the first refusal. The name test goes first
    // because it needs no file-system call, so a file refused by name costs nothing more. Its
    // pattern is matched against the real path, its extension against the shown one.
    bool scan = passesNameTest(options, file, real.c_str(), shown.c_str()) &&
                !isThisSpecial(options, file, shown.c_str()) &&
                !isThisExcluded(options, file, shown.c_str());
    // These three describe the file handed to the engine, not its members, so they are cleared
    // once the first decision is made, whether it was scan or skip. A top-level "a.zip" passes
    // because topLevelFile is set; a member "b.txt" reported next has to pass on its own extension
    // or on scanAllFiles. Clearing them before the tests would take away the top-level file's own
    // pass.
    file.topLevelFile = false;
    file.areaPattern.clear();
    file.executableBit = false;
    if (!scan) return ZELMOR_TESK_NOTIFY_SKIP;
    if (!file.rescanPass) reportProgress(options, run, file, real.c_str());
    return ZELMOR_TESK_NOTIFY_CONTINUE;
}

// The context is the VeskInfo that registerNotification gave to AttachNotify. This function just
// checks the arguments and splits the context into options, run and file state; fileFound decides.
HRESULT OnFileFound(void* self, void* context, const TCHAR* path) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* ctx = static_cast<VeskInfo*>(context);
    if (!ctx || !path) return ZELMOR_E_INVALIDARG;
    return fileFound(ctx->options, ctx->run, ctx->file, path);
}

// Types are numbered from 1, hence the shift by one into the table: 1 gives the file name entry
// and 7 the last one. Both 0 and 8 fall outside and give the "unknown" text. A new type needs a
// table entry and a higher upper bound.
const char* locationTypeName(U32 t) {
    static const MessageId kNames[] = {kMsgLocationFile,        kMsgLocationProcess,
                                       kMsgLocationRegistryKey, kMsgLocationRegistryValue,
                                       kMsgLocationIniFile,     kMsgLocationCookie,
                                       kMsgLocationLsp};
    return t >= 1 && t <= 7 ? vskMsg[kNames[t - 1]] : vskMsg[kMsgUnknownAngled];
}

// The question comes last, after the option and the engine's own word that it can disinfect this
// object, so the user is not asked about something that cannot be done. Once "All" has been
// answered, run.confirmDisinfect is false and the answer is yes without a prompt.
Answer clearToDisinfect(const VeskOptions& options, ScanRun& run, const FileScan& file,
                        IVeskResults2* result) {
    if (!options.disinfect) return kAnswerNo;
    U32 can = 0;
    if (result->lpVtbl->IsDisinfectable(result, &can) < 0 || !can) return kAnswerNo;
    bool ok = false;
    std::string location = readText(result, result->lpVtbl->GetLocation, &ok);
    std::string shown = shownLocation(file, location);
    return askUserYNAQuestion(options, kMsgAskDisinfect, shown.c_str(), &run.confirmDisinfect);
}

// Yes stops the scan of this file and leaves the work to whoever reads pendingResult and
// disinfectPending. With any other answer the scan goes on in workshop mode, so that further
// detections in the file can be reported, and skips otherwise.
HRESULT decideSingle(const VeskOptions& options, ScanRun& run, FileScan& file,
                     IVeskResults2* result) {
    if (clearToDisinfect(options, run, file, result) == kAnswerYes) {
        // The result came in as a callback argument, so it needs a reference of its own to outlive
        // this call inside pendingResult.
        result->lpVtbl->AddRef(result);
        file.pendingResult.reset(result);
        file.disinfectPending = true;
        return ZELMOR_TESK_NOTIFY_STOP;
    }
    file.disinfectPending = false;
    return options.workshop ? ZELMOR_TESK_NOTIFY_CONTINUE : ZELMOR_TESK_NOTIFY_SKIP;
}

// A detection in the file being scanned: counted, reported and decided on.
HRESULT virusFound(const VeskOptions& options, ScanRun& run, FileScan& file, bool multiIid,
                   IVeskResults2* result) {
    const bool mr = options.machineReadableLog;
    // Set before anything is read from the result, so a file whose detection details cannot be
    // retrieved still counts as infected.
    file.infectedState = kInfected;
    S32 type = 0;
    if (result->lpVtbl->GetThreatType(result, &type) < 0) return ZELMOR_E_UNEXPECTED;
    if (type == ZELMOR_THREAT_SUSPICIOUS)
        file.suspiciousSeen = true;
    else
        file.threatSeen = true;

    bool ok = false;
    std::string raw = readText(result, result->lpVtbl->GetLocation, &ok);
    if (!ok) {
        say(options, 1, stdout, kRecordProductInformation,
            "\"error\",\"error retrieving virus information\"\n", vskMsg[kMsgThreatInfoError]);
        return ZELMOR_E_UNEXPECTED;
    }
    std::string location = shownLocation(file, raw);
    std::string name = readText(result, result->lpVtbl->GetThreatName, &ok);
    // A missing name is not reported at once: the location is already known here, so the shared
    // failure branch below can name the file.
    bool failed = !ok;
    // These defaults stand when the component block below does not run. With primary at 1, an
    // ordinary PUA detection is counted as a primary one.
    U32 secondary = 0, primary = 1, locType = 0, subtype = 0xFFFFFFFF;
    // Components, location type and subtype matter just for a PUA in multi-component mode. There,
    // all of them are required: one failing call, or a result without an identity extension, turns
    // the whole detection into the error message below.
    if (!failed && type == ZELMOR_THREAT_PUA && options.multiComponent) {
        failed = result->lpVtbl->IsSecondary(result, &secondary) < 0 ||
                 result->lpVtbl->IsPrimary(result, &primary) < 0 ||
                 result->lpVtbl->GetLocationType(result, &locType) < 0;
        IVeskIdentityExt* id = nullptr;
        if (!failed &&
            result->lpVtbl->GetIdentityExtension(result, &ZELMOR_IID_IDENTITY_EXT,
                                                 reinterpret_cast<void**>(&id)) >= 0 &&
            id) {
            // Holds the identity so that it is released on leaving this block, also when reading
            // its name or subtype fails. If both reads succeed, the identity's name replaces the
            // threat name read before.
            ComRef<IVeskIdentityExt> hold(id);
            std::string idName = readText(id, id->lpVtbl->GetName, &ok);
            if (id->lpVtbl->GetSubType(id, &subtype) < 0 || !ok)
                failed = true;
            else
                name = idName;
        } else {
            failed = true;
        }
    }
    if (failed) {
        std::string where = !location.empty() ? location : raw;
        if (where.empty())
            say(options, 1, stdout, kRecordProductInformation,
                "\"error\",\"error retrieving virus information\"\n", vskMsg[kMsgThreatInfoError]);
        else
            say(options, 1, stdout, kRecordProductInformation,
                "\"error\",\"error retrieving virus information\",\"" + q(where) + "\"\n",
                fmt(vskMsg[kMsgThreatInfoErrorInFile], q(where).c_str()));
        return ZELMOR_E_UNEXPECTED;
    }
    // Detections met while a cleanup is running are left out of the totals.
    if (!run.cleanupRunning) {
        if (type == ZELMOR_THREAT_SUSPICIOUS)
            ++run.suspiciousCount;
        else if (type == ZELMOR_THREAT_PUA) {
            // A secondary component does not raise puaCount, so a PUA made of one primary and two
            // secondary parts counts once. With puaDetection off, each of the three also adds to
            // virusesFound.
            if (primary) ++run.puaCount;
            if (!options.puaDetection) ++run.virusesFound;
        } else {
            ++run.virusesFound;
        }
    }
    // Byte 7 is the ASCII bell. It is sent just to a terminal, which keeps the control character
    // out of redirected output, and flushed so that it sounds at once.
    if (options.bell && options.stdoutIsTerminal) {
        fputc(7, stdout);
        fflush(stdout);
    }
    // The object name stands in for the location just while fileDetailsKnown is false. The
    // detailed lines below need fileDetailsKnown to be true, so there `shown` and `location` are
    // the same text.
    std::string shown = options.useDeviceName && !file.fileDetailsKnown && !file.objectName.empty()
                            ? file.objectName
                            : location;
    bool details = options.showFileDetails && file.fileDetailsKnown;
    std::string d = details ? zelmorGetFileDetails(options, file, kDetailsOfFile) : "";
    // Callers build both forms and this prints one of them. The text goes through "%s" because it
    // holds file and threat names, in which a percent sign must not be read as a format.
    auto threat = [&](ThreatRecordId id, const std::string& record, const std::string& plain) {
        if (mr)
            PRINTF_MRLOG_THREAT(options, 1, id, stdout, "%s", record.c_str());
        else
            PRINTF(options, 1, stdout, "%s", plain.c_str());
    };
    if (type == ZELMOR_THREAT_SUSPICIOUS) {
        if (details)
            threat(kThreatRecordDetection,
                   "\"suspicious\",\"" + q(location) + "\",\"" + q(d) + "\",\"" + q(name) + "\"\n",
                   fmt(vskMsg[kMsgSuspiciousFoundDetails], q(location).c_str(), q(d).c_str(),
                       q(name).c_str()));
        else
            threat(kThreatRecordDetection,
                   "\"suspicious\",\"" + q(shown) + "\",\"" + q(name) + "\"\n",
                   fmt(vskMsg[kMsgSuspiciousFound], q(shown).c_str(), q(name).c_str()));
    } else if (type == ZELMOR_THREAT_PUA && options.multiComponent) {
        if (!run.cleanupRunning) {
            const char* label = vskMsg[secondary ? kMsgPuaSecondary : kMsgPua];
            const char* sub = translateSubType(subtype);
            const char* lt = locationTypeName(locType);
            // Left without its line end so that the file details can follow as one more field.
            std::string rec = "\"" + std::string(label) + "\",\"" + q(name) + "\",\"" + sub +
                              "\",\"" + lt + "\",\"" + q(location) + "\"";
            if (details)
                threat(kThreatRecordPuaComponents, rec + ",\"" + q(d) + "\"\n",
                       fmt(vskMsg[kMsgPuaFoundDetails], label, q(name).c_str(), sub, lt,
                           q(location).c_str(), q(d).c_str()));
            else
                threat(kThreatRecordPuaComponents, rec + "\n",
                       fmt(vskMsg[kMsgPuaFound], label, q(name).c_str(), sub, lt,
                           q(location).c_str()));
        }
    } else if (type == ZELMOR_THREAT_VIRUS || type == kThreatVirusKindA ||
               type == kThreatVirusKindB || type == ZELMOR_THREAT_FRAGMENT ||
               type == kThreatFragmentKind || type == ZELMOR_THREAT_PUA) {
        const bool fragment = type == ZELMOR_THREAT_FRAGMENT || type == kThreatFragmentKind;
        const char* label = vskMsg[fragment ? kMsgVirusFragment : kMsgVirus];
        // Ends inside an opened quote: each use below adds the location or shown name and closes
        // the field itself.
        std::string rec = "\"" + std::string(label) + "\",\"" + q(name) + "\",\"";
        if (details) {
            // In the record, a PUA carries its file details as a separate field. The virus and
            // fragment types put them in brackets within the location field, as in "/tmp/a
            // [details]".
            if (type == ZELMOR_THREAT_PUA)
                threat(kThreatRecordDetection, rec + q(location) + "\",\"" + q(d) + "\"\n",
                       fmt(vskMsg[kMsgThreatFoundDetails], label, q(name).c_str(),
                           q(location).c_str(), q(d).c_str()));
            else
                threat(kThreatRecordDetection, rec + q(location) + " [" + q(d) + "]\" \n",
                       fmt(vskMsg[kMsgThreatFoundDetails], label, q(name).c_str(),
                           q(location).c_str(), q(d).c_str()));
        } else {
            threat(kThreatRecordDetection, rec + q(shown) + "\"\n",
                   fmt(vskMsg[kMsgThreatFound], label, q(name).c_str(), q(shown).c_str()));
        }
    }
    // This line is written in addition to the report above and in either log mode. A threat "X" in
    // "/tmp/a" gives ">>>>THREAT=[X]/tmp/a", with both names escaped. The flush hands it over at
    // once to a program reading the output.
    if (options.formattedOutput) {
        std::string line = ">>>>THREAT=[" + zelmorEscapeName(name) + "]" +
                           zelmorEscapeName(!file.objectName.empty() ? file.objectName : location) +
                           "\n";
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
    // With neither multi-component mode nor cleanup, each detection is settled on its own, prompt
    // included.
    if (!options.multiComponent && !options.cleanup)
        return decideSingle(options, run, file, result);
    // From here on the object must have been announced as ZELMOR_IID_VESKRESULTS2. If it was not,
    // the callback fails, though the detection has by now been reported and counted.
    if (!multiIid) return ZELMOR_E_UNEXPECTED;
    if (result->lpVtbl->IsPrimary(result, &primary) < 0) return ZELMOR_E_UNEXPECTED;
    // Suspicious files, fragments and the two unnamed virus kinds are still decided one by one,
    // even in multi-component or cleanup mode.
    if (type != ZELMOR_THREAT_VIRUS && type != ZELMOR_THREAT_PUA)
        return decideSingle(options, run, file, result);
    // Viruses and PUAs are not disinfected from this callback in these modes, so no pending action
    // may be left on the file. A part that is not primary marks the file as not infected and lets
    // the scan go on; a primary PUA is told apart from a virus by kPuaOnly.
    file.disinfectPending = false;
    if (!primary) {
        file.infectedState = kNotInfected;
        return ZELMOR_TESK_NOTIFY_CONTINUE;
    }
    if (type == ZELMOR_THREAT_PUA) file.infectedState = kPuaOnly;
    return options.workshop ? ZELMOR_TESK_NOTIFY_CONTINUE : ZELMOR_TESK_NOTIFY_SKIP;
}

// Two interface ids are accepted, and multiIid passes on which one it was, because virusFound asks
// for the newer one before it decides in multi-component or cleanup mode.
HRESULT OnVirusFound(void* self, void* context, REFIID iid, void* object) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* ctx = static_cast<VeskInfo*>(context);
    bool multiIid = iid && memcmp(iid, &ZELMOR_IID_VESKRESULTS2, sizeof(GUID)) == 0;
    if (!ctx || !object || !iid ||
        (!multiIid && memcmp(iid, &ZELMOR_IID_VESKRESULTS, sizeof(GUID)) != 0))
        return ZELMOR_E_INVALIDARG;
    return virusFound(ctx->options, ctx->run, ctx->file, multiIid,
                      static_cast<IVeskResults2*>(object));
}

// An error the engine met in the file being scanned: reported and counted.
HRESULT errorFound(const VeskOptions& options, ScanRun& run, const FileScan& file,
                   IVeskError* error) {
    // The two ways to fail differ in what can be said: without a location the message is general,
    // while an unreadable result code still lets it name the file. Both return an error to the
    // engine instead of a skip.
    bool ok = false;
    std::string raw = readText(error, error->lpVtbl->GetLocation, &ok);
    if (!ok) {
        say(options, 1, stdout, kRecordProductInformation,
            "\"error\",\" Error retrieving information on error encountered \"\n",
            vskMsg[kMsgErrorInfoError]);
        return ZELMOR_E_UNEXPECTED;
    }
    std::string location = shownLocation(file, raw);
    HRESULT code = 0;
    if (error->lpVtbl->GetResultCode(error, &code) < 0) {
        say(options, 1, stdout, kRecordProductInformation,
            "\"error\",\" Error retrieving information on error encountered whilst checking file " +
                q(location) + " \"\n",
            fmt(vskMsg[kMsgErrorInfoErrorInFile], q(location).c_str()));
        return ZELMOR_E_UNEXPECTED;
    }
    std::string shown = options.useDeviceName && !file.fileDetailsKnown && !file.objectName.empty()
                            ? file.objectName
                            : location;
    // Takes `run` as well as the text. Whatever the code was, the engine is then told to skip this
    // object, so one bad file does not end the scan.
    translateTESKcodeToMessage(options, run, code, shown.c_str());
    return ZELMOR_TESK_NOTIFY_SKIP;
}

HRESULT OnErrorFound(void* self, void* context, REFIID iid, void* object) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* ctx = static_cast<VeskInfo*>(context);
    if (!ctx || !object || !iid || memcmp(iid, &ZELMOR_IID_VESKERROR, sizeof(GUID)) != 0)
        return ZELMOR_E_INVALIDARG;
    return errorFound(ctx->options, ctx->run, ctx->file, static_cast<IVeskError*>(object));
}

// Asks the same stop check as fileFound. It takes no arguments, so there is nothing to validate.
HRESULT OkToContinue() {
    return zelmorShouldWeStop() ? ZELMOR_TESK_NOTIFY_STOP : ZELMOR_TESK_NOTIFY_CONTINUE;
}

// The flag is set here but not cleared, so a later classification of another kind leaves a mailbox
// marked as one. Unlike in the other callbacks, a null context is no error; the classification is
// then just ignored.
HRESULT OnClassification(void* self, void* context, U32 classification) {
    if (!valid(self)) return ZELMOR_E_INVALIDARG;
    auto* ctx = static_cast<VeskInfo*>(context);
    if (ctx && (classification == ZELMOR_CLASSIFICATION_MAILBOX ||
                classification == ZELMOR_CLASSIFICATION_MAILBOX_STORE))
        ctx->file.isMailbox = true;
    return ZELMOR_TESK_NOTIFY_CONTINUE;
}

// Fills the unused slots of the table, so that a call through one of them returns 0 instead of
// jumping through a null pointer.
HRESULT Reserved() {
    return 0;
}

// The engine calls by position, so the order must match IVeskNotify3Vtbl exactly. The table is
// constant and shared by all notify objects.
const IVeskNotify3Vtbl CIVeskNotifyVtbl_Instance = {
    QueryInterface, AddRef,           Release,  OnFileFound, OnVirusFound, OnErrorFound,
    OkToContinue,   OnClassification, Reserved, Reserved,    Reserved,
};

}  // namespace

// An area pattern decides alone: with "*.doc" set, "a.exe" is refused even as a top-level file or
// with scanAllFiles. Without a pattern one reason is enough, and the extension lists are searched
// last.
bool passesNameTest(const VeskOptions& options, const FileScan& file, const char* path,
                    const char* shown) {
    if (!file.areaPattern.empty())
        return matchWildcard(getFileNamePtr(path), file.areaPattern.c_str()) != 0;
    return file.topLevelFile || options.scanAllFiles ||
           (options.examineXBit && file.executableBit) || isExecutableExtension(options, shown);
}

// Asks twice: a call with size 0 gives the length needed, a second one fills the text. The first
// call's result is ignored, as only the length matters. A length of 0 or above 0x60000000 counts
// as failure. Since "" is also a valid text, callers must look at `ok` to tell the two apart.
std::string readText(void* object, HRESULT (*get)(void*, U32, TCHAR*, U32*), bool* ok) {
    *ok = false;
    U32 needed = 0;
    get(object, 0, nullptr, &needed);
    if (needed == 0 || needed > 0x60000000) return "";
    std::string s(needed, '\0');
    if (get(object, needed, s.data(), &needed) < 0) return "";
    // The length may include the terminator: "abc" delivered with a length of 4 is cut back to 3
    // characters. Text without a terminator keeps its full length.
    s.resize(strnlen(s.c_str(), s.size()));
    *ok = true;
    return s;
}

// Puts the link's path in place of its target. With linkPath "/home/link" and linkTarget "/data",
// the location "/data/x" is shown as "/home/link/x". Without a link, or when the location does not
// start with the target, it is returned as scannedLocation gave it.
std::string shownLocation(const FileScan& file, const std::string& location) {
    std::string at = scannedLocation(file, location);
    if (file.linkPath.empty() || file.linkTarget.empty()) return at;
    if (at.compare(0, file.linkTarget.size(), file.linkTarget) != 0) return at;
    return file.linkPath + at.substr(file.linkTarget.size());
}

// The object starts with a count of 0, as this function keeps no reference; once attached, its
// life depends on the engine's AddRef and Release. The engine hands `ctx` back in the callbacks,
// so it must stay alive as long as the object is attached.
HRESULT registerNotification(VeskInfo* ctx) {
    if (!ctx || !ctx->engine) return ZELMOR_E_INVALIDARG;
    auto* n =
        new (std::nothrow) CIVeskNotify{&CIVeskNotifyVtbl_Instance, ZELMOR_IID_VESKNOTIFY3, {0}};
    if (!n) return ZELMOR_E_OUTOFMEMORY;
    ITESK4* e = ctx->engine.get();
    HRESULT r = e->lpVtbl->AttachNotify(e, &ZELMOR_IID_VESKNOTIFY3, n, ctx);
    if (r < 0) {
        if (valid(n) && n->count.load() == 0) delete n;
        return r;
    }
    // The notify object is already attached here, so an error returned from this line does not
    // mean that the registration itself failed.
    return e->lpVtbl->SetConfigValue(e, "StorageReport", ZELMOR_TYPE_U32, "1");
}

// A cleared flag answers yes without touching the terminal. A null flag means the question is
// asked each time and "All" is not remembered.
Answer askUserYNAQuestion(const VeskOptions& options, MessageId index, const char* name,
                          bool* flag) {
    if (flag && !*flag) return kAnswerYes;
    // Earlier output must be out before the question, or it could appear after it.
    fflush(stdout);
    fflush(stderr);
    // Echo is turned off while the key is read, and the value returned here is passed back
    // afterwards to restore it. That is why the chosen answer is printed explicitly below.
    int echo = zelmorSetEchoStatus(stdin, 0);
    PRINTF(options, 1, stderr, vskMsg[index], q(name ? name : "").c_str());
    // The key is taken with read(), which bypasses stdio, so stdin must not hold characters in a
    // buffer of its own. Input is flushed before the read so that keys typed earlier do not answer
    // the question, and after it so that the rest of the line does not answer the next one.
    setvbuf(stdin, nullptr, _IONBF, 0);
    zelmorFlushInputHnd(stdin);
    unsigned char c = 0;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    zelmorFlushInputHnd(stdin);
    zelmorSetEchoStatus(stdin, echo);
    // Only A and Y, in either case, mean yes. Another key, end of input or a failed read falls
    // through to no, so an unattended run does not agree to an action by accident.
    if (got == 1 && (c == 'A' || c == 'a')) {
        if (flag) *flag = false;
        PRINTF(options, 1, stdout, "%s", vskMsg[kMsgEchoAll]);
        return kAnswerYes;
    }
    if (got == 1 && (c == 'Y' || c == 'y')) {
        PRINTF(options, 1, stdout, "%s", vskMsg[kMsgEchoYes]);
        return kAnswerYes;
    }
    PRINTF(options, 1, stdout, "%s", vskMsg[kMsgEchoNo]);
    return kAnswerNo;
}

}  // namespace scanner
