// The end of the run: the areas scanned, the exit code from how the scan ended
// and what it counted, the PUA count, the clean-up pass and the summary.
#include "scanner/vesk/Summary.h"

#include <ctime>
#include <memory>

#include "foundation/core/ThreatInfoHost.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/ComRef.h"
#include "scanner/ExitCodes.h"
#include "scanner/GenericList.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/Termination.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Cleanup.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Walker.h"

namespace scanner {

namespace {

void line(const VeskOptions& options, RecordId id, const std::string& record,
          const std::string& plain) {
    say(options, 0, stdout, id, record, plain);
}

std::string n(U32 v) {
    return fmt("\"%ld\"", static_cast<long>(v));
}

// 0 done; -1 the engine or its threats could not be had. With PUA detection on,
// detections accumulate into threats, so the threats are the count: adding them
// to what the callbacks counted would count every PUA twice.
int countPuas(ITESK4* e, ScanRun& run) {
    ITESK4* again = nullptr;
    if (e->lpVtbl->QueryInterface(e, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&again)) < 0 ||
        !again)
        return -1;
    ComRef<ITESK4> held(again);
    IEnum* raw = nullptr;
    if (again->lpVtbl->GetThreatEnumerator(again, &ZELMOR_IID_ENUM_TESKTHREAT,
                                           reinterpret_cast<void**>(&raw)) < 0 ||
        !raw)
        return -1;
    ComRef<IEnum> threats(raw);
    raw->lpVtbl->Reset(raw);
    U32 puas = 0;
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        if (raw->lpVtbl->Next(raw, 1, &item, &got) != 0 || got != 1 || !item) break;
        ComRef<ITeskThreat> threat(static_cast<ITeskThreat*>(item));
        S32 type = 0;
        if (threat->lpVtbl->GetThreatType(threat.get(), &type) >= 0 && type == ZELMOR_THREAT_PUA)
            ++puas;
    }
    run.puaCount = puas;
    return 0;
}

}  // namespace

std::string elapsedText(const VeskOptions& options, long t) {
    long h = t / 3600, m = (t % 3600) / 60, s = t % 60;
    if (options.machineReadableLog) return fmt("%ld:%02ld:%02ld.", h, m, s);
    std::string out;
    if (h > 0) out += fmt(vskMsg[t >= 7200 ? kMsgHoursMany : kMsgHourOne], h);
    if (h > 0 || m != 0)
        out += fmt(vskMsg[m == 1 ? kMsgMinuteOne : kMsgMinutesMany], static_cast<int>(m));
    out += fmt(vskMsg[s == 1 ? kMsgSecondOne : kMsgSecondsMany], static_cast<int>(s));
    return out;
}

void scanAndSummarise(VeskInfo* ctx) {
    const S32 count = howManyInList(ctx->options.areaList.get());
    for (S32 i = 0; i < count; ++i) {
        auto* area = static_cast<const ScanArea*>(getNthItemInList(ctx->options.areaList.get(), i));
        std::unique_ptr<BacktrackSet> perArea;
        prioList* list = nullptr;
        if (ctx->options.backtrackProtection && !ctx->options.preserveBacktrack) {
            perArea = std::make_unique<BacktrackSet>();
            list = &perArea->list;
        } else if (ctx->run.backtrackList) {
            list = &ctx->run.backtrackList->list;
        }
        veskArea(ctx, area, list, 1, nullptr);
        perArea.reset();
        if (int reason = shouldWeStop(ctx->run); reason != kGoOn) {
            ctx->run.exitCode = kExitStopped;
            if (reason == kStopInterrupt)
                PRINTF(ctx->options, 1, stderr, "%s", vskMsg[kMsgAbortedByUser]);
            if (reason == kStopUnrecoverable) {
                PRINTF(ctx->options, 1, stderr, "%s", vskMsg[kMsgAbortedUnrecoverable]);
                setExitCode(ctx->run, kExitFatal);
            }
            if (reason == kStopBrokenPipe) setExitCode(ctx->run, kExitFatal);
            break;
        }
    }
    ctx->run.backtrackList.reset();
    if (ctx->run.encryptedFiles) setExitCode(ctx->run, kExitEncrypted);
    if (ctx->run.errors) setExitCode(ctx->run, kExitErrors);
    if (ctx->options.puaDetection && countPuas(ctx->engine.get(), ctx->run) != 0) {
        ctx->run.exitCode = kExitFatal;
        return;
    }
    if (ctx->options.removeInfected || ctx->options.cleanup) RemoveInfectedThings(ctx);

    long t = static_cast<long>(time(nullptr) - ctx->run.startTime);
    std::string when = elapsedText(ctx->options, t);
    reportProgress(ctx->options, ctx->run, ctx->file, nullptr);
    if (ctx->run.mbrSwept)
        line(ctx->options, kRecordVirusEngine,
             kindRecord("info",
                        fmt("%ld master boot record swept.", static_cast<long>(ctx->run.mbrSwept))),
             fmt(vskMsg[ctx->run.mbrSwept == 1 ? kMsgMbrSweptOne : kMsgMbrSweptMany],
                 static_cast<long>(ctx->run.mbrSwept)));
    if (ctx->run.bootSectorsSwept)
        line(ctx->options, kRecordVirusEngine,
             kindRecord("info", fmt("%ld boot sector swept.",
                                    static_cast<long>(ctx->run.bootSectorsSwept))),
             fmt(vskMsg[ctx->run.bootSectorsSwept == 1 ? kMsgBootSectorsSweptOne
                                                       : kMsgBootSectorsSweptMany],
                 static_cast<long>(ctx->run.bootSectorsSwept)));
    if (ctx->options.machineReadableLog) {
        PRINTF_MRLOG_INFO(ctx->options, 0, kRecordFilesScanned, stdout, "%s\n",
                          n(ctx->run.filesSwept).c_str());
        PRINTF_MRLOG_INFO(ctx->options, 0, kRecordVeskTime, stdout, "\"%s\"\n", when.c_str());
    } else {
        PRINTF(ctx->options, 0, stdout,
               vskMsg[ctx->run.filesSwept == 1 ? kMsgFilesSweptOne : kMsgFilesSweptMany],
               static_cast<long>(ctx->run.filesSwept), when.c_str());
    }
    if (ctx->run.errors)
        line(ctx->options, kRecordErrorCount, n(ctx->run.errors) + "\n",
             fmt(vskMsg[ctx->run.errors == 1 ? kMsgErrorsOne : kMsgErrorsMany],
                 static_cast<long>(ctx->run.errors)));
    U32 found = ctx->run.puaCount + ctx->run.virusesFound + ctx->run.suspiciousCount;
    if (ctx->options.machineReadableLog && found)
        PRINTF_MRLOG_INFO(ctx->options, 0, kRecordVirusCount, stdout, "%s\n", n(found).c_str());
    if (ctx->run.virusesFound)
        line(ctx->options, kRecordDetections, "\"virus\"," + n(ctx->run.virusesFound) + "\n",
             fmt(vskMsg[ctx->run.virusesFound == 1 ? kMsgVirusesOne : kMsgVirusesMany],
                 static_cast<long>(ctx->run.virusesFound)));
    else
        PRINTF(ctx->options, 0, stdout, "%s", vskMsg[kMsgNoViruses]);
    if (ctx->options.puaDetection) {
        if (ctx->run.puaCount)
            line(ctx->options, kRecordDetections, "\"PUA\"," + n(ctx->run.puaCount) + "\n",
                 fmt(vskMsg[ctx->run.puaCount == 1 ? kMsgPuaCountOne : kMsgPuaCountMany],
                     static_cast<long>(ctx->run.puaCount)));
        else
            PRINTF(ctx->options, 0, stdout, "%s", vskMsg[kMsgNoPuas]);
    }
    if (ctx->run.suspiciousCount)
        line(ctx->options, kRecordDetections,
             "\"suspicious\"," + n(ctx->run.suspiciousCount) + "\n",
             fmt(vskMsg[ctx->run.suspiciousCount == 1 ? kMsgSuspiciousCountOne
                                                      : kMsgSuspiciousCountMany],
                 static_cast<long>(ctx->run.suspiciousCount)));
    if (ctx->run.infectedFiles) {
        std::string plain =
            fmt(vskMsg[ctx->run.infectedFiles == 1 ? kMsgInfectedOne : kMsgInfectedMany],
                static_cast<long>(ctx->run.infectedFiles), static_cast<long>(ctx->run.filesSwept));
        line(ctx->options, kRecordFilesInfected, n(ctx->run.infectedFiles) + "\n",
             plain + fmt(vskMsg[kMsgThreatAdvice], foundation::threatInfoHost().c_str()));
    }
    if (ctx->run.compressedFiles)
        line(ctx->options, kRecordErrorValues,
             "\"compressed files\"," + n(ctx->run.compressedFiles) + "\n",
             fmt(vskMsg[ctx->run.compressedFiles == 1 ? kMsgCompressedOne : kMsgCompressedMany],
                 static_cast<long>(ctx->run.compressedFiles)));
    if (ctx->run.encryptedFiles)
        line(ctx->options, kRecordErrorValues,
             "\"encrypted files\"," + n(ctx->run.encryptedFiles) + "\n",
             fmt(vskMsg[ctx->run.encryptedFiles == 1 ? kMsgEncryptedOne : kMsgEncryptedMany],
                 static_cast<long>(ctx->run.encryptedFiles)));
    if (ctx->options.formattedOutput) {
        fprintf(stdout, ">>>>SUMMARY=MBR=%ld,BOOT=%ld,FILES=%ld,ERRORS=%ld,VIRUSES=%ld,",
                static_cast<long>(ctx->run.mbrSwept), static_cast<long>(ctx->run.bootSectorsSwept),
                static_cast<long>(ctx->run.filesSwept), static_cast<long>(ctx->run.errors),
                static_cast<long>(ctx->run.virusesFound));
        if (ctx->options.puaDetection)
            fprintf(stdout, "PUA=%ld,", static_cast<long>(ctx->run.puaCount));
        fprintf(stdout, "INFECTED=%ld\n", static_cast<long>(ctx->run.infectedFiles));
        fflush(stdout);
    }
    line(ctx->options, kRecordProductInformation, kindRecord("info", " Ending Zelmor Anti-Virus."),
         vskMsg[kMsgEnding]);
}

}  // namespace scanner
