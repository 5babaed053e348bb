// Threat accumulation and the clean-up pass: after the scan every accumulated
// threat that can be removed is removed, and each of its components reported.
#include "scanner/vesk/Cleanup.h"

#include <cstring>

#include "scanner/ComRef.h"
#include "scanner/ExitCodes.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Notify.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Walker.h"

namespace scanner {

namespace {

// Types 1 to 10 map onto ten consecutive messages: type 1 takes the first and type 10 the one nine
// further on. Anything else, including the 0 that reportComponent uses for an unreadable type,
// gives the "unknown" text, so the table is not indexed outside that block.
const char* locationName(U32 type) {
    return type >= 1 && type <= 10 ? vskMsg[kMsgComponentLocationFirst + static_cast<int>(type) - 1]
                                   : vskMsg[kMsgUnknown];
}

void removalLine(const VeskOptions& options, const char* what, MessageId index) {
    say(options, 1, stdout, kRecordCleanup, std::string("\"removal\",\"") + what + "\"\n",
        vskMsg[index]);
}

// Two lines per component; false when its state cannot be read.
bool reportComponent(const VeskOptions& options, const ScanRun& run, ITeskComponent* c,
                     bool& allCleaned, bool& seen) {
    U32 state = 0;
    // The state is read before anything is printed or recorded. A component that fails here leaves
    // allCleaned and seen as they were, so a threat with no readable component at all keeps seen
    // false and is reported as not removed.
    if (c->lpVtbl->GetState(c, &state) < 0) return false;
    U32 type = 0, flags = 0;
    // The other properties only shape the wording, so a failed read falls back to a neutral value
    // and the component is still reported.
    if (c->lpVtbl->GetLocationType(c, &type) < 0) type = 0;
    if (c->lpVtbl->GetFlags(c, &flags) < 0) flags = 0;
    bool ok = false;
    std::string object = readText(c, c->lpVtbl->GetObjectName, &ok);
    // Files are known to the engine by their held folder's descriptor.
    object = ok ? heldFolderLocation(run, object) : vskMsg[kMsgUnknown];
    // Stands for "no subtype read". This value and 0xFFFFFFFE both select the shorter line below,
    // so translateSubType is not called with either of them.
    U32 subtype = 0xFFFFFFFF;
    std::string idName = vskMsg[kMsgUnknown];
    IVeskIdentityExt* id = nullptr;
    if (c->lpVtbl->GetIdentityExtension(c, &ZELMOR_IID_IDENTITY_EXT,
                                        reinterpret_cast<void**>(&id)) >= 0 &&
        id) {
        ComRef<IVeskIdentityExt> hold(id);
        if (id->lpVtbl->GetSubType(id, &subtype) < 0) subtype = 0xFFFFFFFF;
        std::string n = readText(id, id->lpVtbl->GetName, &ok);
        if (ok) idName = n;
    }
    const char* where = locationName(type);
    if (subtype != 0xFFFFFFFE && subtype != 0xFFFFFFFF)
        PRINTF(options, 1, stdout, "%s \"%s\" %s %s '%s'.\n", where, q(object).c_str(),
               vskMsg[kMsgBelongsTo], translateSubType(subtype), idName.c_str());
    else
        PRINTF(options, 1, stdout, "%s \"%s\" %s '%s'.\n", where, q(object).c_str(),
               vskMsg[kMsgBelongsTo], idName.c_str());
    // A nonzero state wins over the reboot flag. With state 0 and the flag set, the line asks for
    // a reboot, yet allCleaned stays true and the threat can still count as removed.
    MessageId text = state != 0                               ? kMsgComponentNotCleaned
                     : (flags & ZELMOR_COMPONENT_FLAG_REBOOT) ? kMsgComponentNeedsReboot
                                                              : kMsgComponentCleaned;
    PRINTF(options, 1, stdout, "%s \"%s\" %s\n", where, q(object).c_str(), vskMsg[text]);
    if (state != 0) allCleaned = false;
    seen = true;
    return true;
}

// Starts from the threat's own name and looks it up in the loaded protection; a non-empty name
// found on that identity replaces it. `ok` reports only the first read: a failed lookup keeps the
// threat's name and is no error, which is why the second read has its own flag.
std::string getNameStringPUA(ITESK4* e, ITeskThreat* threat, bool& ok) {
    std::string name = readText(threat, threat->lpVtbl->GetName, &ok);
    if (!ok) return "";
    ILoadedProtection* lp = nullptr;
    if (e->lpVtbl->QueryInterface(e, &ZELMOR_IID_LOADED_PROTECTION,
                                  reinterpret_cast<void**>(&lp)) >= 0 &&
        lp) {
        ComRef<ILoadedProtection> hold(lp);
        IVeskIdentityExt* id = nullptr;
        if (lp->lpVtbl->FindIdentity(lp, name.c_str(), &ZELMOR_IID_IDENTITY_EXT,
                                     reinterpret_cast<void**>(&id)) >= 0 &&
            id) {
            ComRef<IVeskIdentityExt> idHold(id);
            bool got = false;
            std::string own = readText(id, id->lpVtbl->GetName, &got);
            if (got && !own.empty()) name = own;
        }
    }
    return name;
}

}  // namespace

// The choice is stored even when the engine refuses it, and postScanActions later uses it to pick
// the result interface for disinfection. DetectSecondaries follows the same value only if the
// first option was accepted and no explicit setting was given; the return value is that of the
// last option tried.
HRESULT EnableMultiComponent(VeskInfo* ctx, U32 on) {
    ctx->options.multiComponent = on;
    HRESULT r = toggleTESKOption(ctx, "ThreatAccumulation", ZELMOR_TYPE_U32, on);
    if (r >= 0 && ctx->options.detectSecondaries == kSecondariesNotGiven)
        return toggleTESKOption(ctx, "DetectSecondaries", ZELMOR_TYPE_U32, on);
    return r;
}

// Takes the accumulated threats from the engine one by one, asks about each removable one, removes
// it and judges success from its components' states. The outcome is gathered through setExitCode
// and returned from the run.
U32 RemoveInfectedThings(VeskInfo* ctx) {
    ctx->run.cleanupRunning = true;
    ITESK4* e = ctx->engine.get();
    ITESK4* again = nullptr;
    if (!e ||
        e->lpVtbl->QueryInterface(e, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&again)) < 0 ||
        !again) {
        setExitCode(ctx->run, kExitFatal);
        return ctx->run.exitCode;
    }
    ComRef<ITESK4> engine(again);
    IEnum* raw = nullptr;
    if (again->lpVtbl->GetThreatEnumerator(again, &ZELMOR_IID_ENUM_TESKTHREAT,
                                           reinterpret_cast<void**>(&raw)) >= 0 &&
        raw) {
        ComRef<IEnum> threats(raw);
        raw->lpVtbl->Reset(raw);
        bool removalFailed = false;
        for (;;) {
            void* item = nullptr;
            U32 got = 0;
            // Anything but 0 with exactly one item ends the loop, so an error from the enumerator
            // is treated like the end of the list.
            if (raw->lpVtbl->Next(raw, 1, &item, &got) != 0 || got != 1 || !item) break;
            ComRef<ITeskThreat> threat(static_cast<ITeskThreat*>(item));
            U32 removable = 0;
            // When the engine cannot tell, the threat counts as not removable: no removal is
            // attempted and it is reported as left.
            if (threat->lpVtbl->IsRemovable(threat.get(), &removable) < 0) removable = 0;
            bool ok = false;
            std::string name = getNameStringPUA(e, threat.get(), ok);
            // A threat whose name cannot be read ends the whole pass with the fatal code; those
            // after it are not asked about.
            if (!ok) {
                setExitCode(ctx->run, kExitFatal);
                return ctx->run.exitCode;
            }
            ctx->file.threatSeen = true;
            if (!removable) {
                removalLine(ctx->options, "unavailable", kMsgRemovalNotPossible);
                setExitCode(ctx->run, kExitThreatsLeft);
                continue;
            }
            // The same flag serves the per-file removal question in postScanActions, so its state
            // carries over from the scan. Any answer but yes leaves the threat alone.
            if (askUserYNAQuestion(ctx->options, kMsgAskRemove, name.c_str(),
                                   &ctx->run.confirmRemove) != kAnswerYes)
                continue;
            PRINTF(ctx->options, 0, stdout, "%s\n", q(name).c_str());
            U32 failed = 0;
            // Both the call's result and the value it fills in must show success; otherwise the
            // components are not listed.
            if (threat->lpVtbl->Remove(threat.get(), &failed) < 0 || failed) {
                removalLine(ctx->options, "failed", kMsgRemovalFailed);
                setExitCode(ctx->run, kExitThreatsLeft);
                removalFailed = true;
                continue;
            }
            // allCleaned starts true and can only turn false, so seen is needed as well: an empty
            // or unobtainable component list would otherwise pass as success. States 0, 0 and 5
            // give seen true and allCleaned false, hence a threat left.
            bool allCleaned = true, seen = false;
            IEnum* comps = nullptr;
            if (threat->lpVtbl->GetComponentEnumerator(threat.get(), &ZELMOR_IID_ENUM_VESKRESULTS2,
                                                       reinterpret_cast<void**>(&comps)) >= 0 &&
                comps) {
                ComRef<IEnum> hold(comps);
                comps->lpVtbl->Reset(comps);
                for (;;) {
                    void* c = nullptr;
                    U32 n = 0;
                    if (comps->lpVtbl->Next(comps, 1, &c, &n) != 0 || n != 1 || !c) break;
                    ComRef<ITeskComponent> component(static_cast<ITeskComponent*>(c));
                    reportComponent(ctx->options, ctx->run, component.get(), allCleaned, seen);
                }
            }
            if (seen && allCleaned) {
                removalLine(ctx->options, "successful", kMsgRemovalSuccessful);
                setExitCode(ctx->run, kExitThreatsDealtWith);
            } else {
                if (removalFailed)
                    PRINTF(ctx->options, 1, stdout, "\n");
                else
                    removalLine(ctx->options, "failed", kMsgRemovalFailed);
                setExitCode(ctx->run, kExitThreatsLeft);
            }
        }
    }
    // Runs once the threat enumerator has gone out of scope, so the list is not emptied while it
    // is being walked.
    e->lpVtbl->ClearThreats(e);
    return ctx->run.exitCode;
}

}  // namespace scanner
