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

// Summary lines go to stdout with importance 0; the caller supplies both forms, and any line end
// the record needs is part of its text.
void line(const VeskOptions& options, RecordId id, const std::string& record,
          const std::string& plain) {
    say(options, 0, stdout, id, record, plain);
}

// A counter as a quoted record field: 12 becomes "12" with its double quotes.
std::string n(U32 v) {
    return fmt("\"%ld\"", static_cast<long>(v));
}

// 0 done; -1 the engine or its threats could not be had. With PUA detection on,
// detections accumulate into threats, so the threats are the count: adding them
// to what the callbacks counted would count every PUA twice.
int countPuas(ITESK4* e, ScanRun& run) {
    // A successful QueryInterface hands over a reference of its own. The ComRef takes charge of
    // it, and of the enumerator below, so that the early returns need no release.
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
    // Counting starts at the first threat, wherever an earlier reader left the enumerator.
    raw->lpVtbl->Reset(raw);
    U32 puas = 0;
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        // Threats are fetched one at a time. Anything but result 0 with one item ends the loop,
        // the ordinary end of the list included, and what was counted up to there stands.
        if (raw->lpVtbl->Next(raw, 1, &item, &got) != 0 || got != 1 || !item) break;
        ComRef<ITeskThreat> threat(static_cast<ITeskThreat*>(item));
        S32 type = 0;
        // A threat whose type cannot be read is not counted as a PUA.
        if (threat->lpVtbl->GetThreatType(threat.get(), &type) >= 0 && type == ZELMOR_THREAT_PUA)
            ++puas;
    }
    // Assigned, not added, so the callbacks' count is replaced. The total of detections in
    // printSummary relies on this.
    run.puaCount = puas;
    return 0;
}

}  // namespace

// Splits the seconds into hours, minutes and seconds. 3725 gives 1, 2 and 5: "1:02:05." for the
// log, or three worded parts joined for the plain text.
std::string elapsedText(const VeskOptions& options, long t) {
    long h = t / 3600, m = (t % 3600) / 60, s = t % 60;
    if (options.machineReadableLog) return fmt("%ld:%02ld:%02ld.", h, m, s);
    std::string out;
    // Hours appear only from 3600 seconds on, with the singular up to 7199. Once they appear,
    // minutes follow even at zero, so 3605 reads as 1 hour, 0 minutes, 5 seconds. Seconds are
    // given in every case, and zero takes the plural.
    if (h > 0) out += fmt(vskMsg[t >= 7200 ? kMsgHoursMany : kMsgHourOne], h);
    if (h > 0 || m != 0)
        out += fmt(vskMsg[m == 1 ? kMsgMinuteOne : kMsgMinutesMany], static_cast<int>(m));
    out += fmt(vskMsg[s == 1 ? kMsgSecondOne : kMsgSecondsMany], static_cast<int>(s));
    return out;
}

// Walks the areas in list order until one asks for a stop, then settles the exit code, counts
// PUAs, runs the clean-up pass if an option wants it, and prints the summary. A stopped run still
// goes through all of these; only a failed PUA count leaves early.
void scanAndSummarise(VeskInfo* ctx) {
    const S32 count = howManyInList(ctx->options.areaList.get());
    for (S32 i = 0; i < count; ++i) {
        auto* area = static_cast<const ScanArea*>(getNthItemInList(ctx->options.areaList.get(), i));
        // The set of directories already entered. With a fresh set for each area, a directory that
        // lies under two areas is walked for both; with the run's shared set the second area skips
        // it. When neither exists the list stays null and the walk records nothing.
        std::unique_ptr<BacktrackSet> perArea;
        prioList* list = nullptr;
        if (ctx->options.backtrackProtection && !ctx->options.preserveBacktrack) {
            perArea = std::make_unique<BacktrackSet>();
            list = &perArea->list;
        } else if (ctx->run.backtrackList) {
            list = &ctx->run.backtrackList->list;
        }
        veskArea(ctx, area, list, 1, nullptr);
        // The list points into this set, so it may go only once the walk has returned.
        perArea.reset();
        if (int reason = shouldWeStop(ctx->run); reason != kGoOn) {
            // Assigned outright, replacing whatever code the areas so far had led to. The fatal
            // cases below then go through setExitCode on top of it.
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
    // Reached after a stop as well, since the break leaves only the loop: encrypted files and
    // errors met before the stop still count towards the exit code.
    if (ctx->run.encryptedFiles) setExitCode(ctx->run, kExitEncrypted);
    if (ctx->run.errors) setExitCode(ctx->run, kExitErrors);
    // Without a PUA count the totals would be wrong, so the run ends as fatal here, with neither
    // clean-up nor summary. The count must come before printSummary, which reads run.puaCount.
    if (ctx->options.puaDetection && countPuas(ctx->engine.get(), ctx->run) != 0) {
        ctx->run.exitCode = kExitFatal;
        return;
    }
    if (ctx->options.removeInfected || ctx->options.cleanup) RemoveInfectedThings(ctx);

    printSummary(ctx->options, ctx->run, ctx->file);
}

// The summary: counters, elapsed time and the formatted summary line. The
// progress display is cleared first.
void printSummary(const VeskOptions& options, ScanRun& run, FileScan& file) {
    // Measured when the summary is printed, so the time includes the clean-up pass that ran before
    // it.
    long t = static_cast<long>(time(nullptr) - run.startTime);
    std::string when = elapsedText(options, t);
    reportProgress(options, run, file, nullptr);
    // Like most counters below, this one is left out when it is zero. The message table holds
    // separate singular and plural texts, chosen by whether the count is exactly 1.
    if (run.mbrSwept)
        line(options, kRecordVirusEngine,
             kindRecord("info",
                        fmt("%ld master boot record swept.", static_cast<long>(run.mbrSwept))),
             fmt(vskMsg[run.mbrSwept == 1 ? kMsgMbrSweptOne : kMsgMbrSweptMany],
                 static_cast<long>(run.mbrSwept)));
    if (run.bootSectorsSwept)
        line(options, kRecordVirusEngine,
             kindRecord("info",
                        fmt("%ld boot sector swept.", static_cast<long>(run.bootSectorsSwept))),
             fmt(vskMsg[run.bootSectorsSwept == 1 ? kMsgBootSectorsSweptOne
                                                  : kMsgBootSectorsSweptMany],
                 static_cast<long>(run.bootSectorsSwept)));
    // The log gets two records, the file count and the time, while the plain text puts both into
    // one message. That is why this does not go through line(), which takes one record for one
    // text.
    if (options.machineReadableLog) {
        PRINTF_MRLOG_INFO(options, 0, kRecordFilesScanned, stdout, "%s\n",
                          n(run.filesSwept).c_str());
        PRINTF_MRLOG_INFO(options, 0, kRecordVeskTime, stdout, "\"%s\"\n", when.c_str());
    } else {
        PRINTF(options, 0, stdout,
               vskMsg[run.filesSwept == 1 ? kMsgFilesSweptOne : kMsgFilesSweptMany],
               static_cast<long>(run.filesSwept), when.c_str());
    }
    if (run.errors)
        line(options, kRecordErrorCount, n(run.errors) + "\n",
             fmt(vskMsg[run.errors == 1 ? kMsgErrorsOne : kMsgErrorsMany],
                 static_cast<long>(run.errors)));
    // The log's single total over all kinds: 2 PUAs, 3 viruses and 1 suspicious object give "6".
    // The separate counts follow as detection records.
    U32 found = run.puaCount + run.virusesFound + run.suspiciousCount;
    if (options.machineReadableLog && found)
        PRINTF_MRLOG_INFO(options, 0, kRecordVirusCount, stdout, "%s\n", n(found).c_str());
    // Finding no virus is said outright rather than left out, and the same holds for PUAs when
    // their detection is on.
    if (run.virusesFound)
        line(options, kRecordDetections, "\"virus\"," + n(run.virusesFound) + "\n",
             fmt(vskMsg[run.virusesFound == 1 ? kMsgVirusesOne : kMsgVirusesMany],
                 static_cast<long>(run.virusesFound)));
    else
        PRINTF(options, 0, stdout, "%s", vskMsg[kMsgNoViruses]);
    if (options.puaDetection) {
        if (run.puaCount)
            line(options, kRecordDetections, "\"PUA\"," + n(run.puaCount) + "\n",
                 fmt(vskMsg[run.puaCount == 1 ? kMsgPuaCountOne : kMsgPuaCountMany],
                     static_cast<long>(run.puaCount)));
        else
            PRINTF(options, 0, stdout, "%s", vskMsg[kMsgNoPuas]);
    }
    if (run.suspiciousCount)
        line(
            options, kRecordDetections, "\"suspicious\"," + n(run.suspiciousCount) + "\n",
            fmt(vskMsg[run.suspiciousCount == 1 ? kMsgSuspiciousCountOne : kMsgSuspiciousCountMany],
                static_cast<long>(run.suspiciousCount)));
    // Counts files, not detections. The walker adds a file only on its first pass, so one that is
    // disinfected and scanned again counts once, and a file with nothing but PUAs is not included.
    // The plain text sets the number against the files swept and adds where to read about threats.
    if (run.infectedFiles) {
        std::string plain =
            fmt(vskMsg[run.infectedFiles == 1 ? kMsgInfectedOne : kMsgInfectedMany],
                static_cast<long>(run.infectedFiles), static_cast<long>(run.filesSwept));
        line(options, kRecordFilesInfected, n(run.infectedFiles) + "\n",
             plain + fmt(vskMsg[kMsgThreatAdvice], foundation::threatInfoHost().c_str()));
    }
    if (run.compressedFiles)
        line(options, kRecordErrorValues, "\"compressed files\"," + n(run.compressedFiles) + "\n",
             fmt(vskMsg[run.compressedFiles == 1 ? kMsgCompressedOne : kMsgCompressedMany],
                 static_cast<long>(run.compressedFiles)));
    if (run.encryptedFiles)
        line(options, kRecordErrorValues, "\"encrypted files\"," + n(run.encryptedFiles) + "\n",
             fmt(vskMsg[run.encryptedFiles == 1 ? kMsgEncryptedOne : kMsgEncryptedMany],
                 static_cast<long>(run.encryptedFiles)));
    // One line of fixed keys, printed in addition to the texts above and with zero counters kept.
    // The PUA key is present only with PUA detection on: "VIRUSES=2,PUA=1,INFECTED=2" against
    // "VIRUSES=2,INFECTED=2".
    if (options.formattedOutput) {
        fprintf(stdout, ">>>>SUMMARY=MBR=%ld,BOOT=%ld,FILES=%ld,ERRORS=%ld,VIRUSES=%ld,",
                static_cast<long>(run.mbrSwept), static_cast<long>(run.bootSectorsSwept),
                static_cast<long>(run.filesSwept), static_cast<long>(run.errors),
                static_cast<long>(run.virusesFound));
        if (options.puaDetection) fprintf(stdout, "PUA=%ld,", static_cast<long>(run.puaCount));
        fprintf(stdout, "INFECTED=%ld\n", static_cast<long>(run.infectedFiles));
        // The line is written in pieces straight to stdout, so it is pushed out as soon as it is
        // whole.
        fflush(stdout);
    }
    line(options, kRecordProductInformation, kindRecord("info", " Ending Zelmor Anti-Virus."),
         vskMsg[kMsgEnding]);
}

}  // namespace scanner
