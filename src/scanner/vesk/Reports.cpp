// Start-of-run reports: the banner of a normal run or the version report, the
// qualifier echo, the virus-data file list and the integrity report.
#include "scanner/vesk/Reports.h"

#include <cstring>
#include <ctime>

#include "platform/Find.h"
#include "scanner/ComRef.h"
#include "scanner/ExtensionLists.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Say.h"

namespace scanner {

namespace {

constexpr const char* kPlatform = "Linux/AMD64";

// The result is limited to 127 characters. Several message formats used with this end in a line
// break, which callers cut off when they build a record.
std::string dateText(const char* format, const struct tm& t) {
    char buf[128] = {};
    zelmorStrftime(buf, sizeof buf, format, &t);
    return buf;
}

// Shorthand for the least important kind of line: level 0 on stdout, with `message` wrapped as an
// "info" record and `plain` as the text for people.
void info(const VeskOptions& options, RecordId id, const std::string& message,
          const std::string& plain) {
    say(options, 0, stdout, id, kindRecord("info", message), plain);
}

std::string engineVersionText(U32 v, U32 x) {
    if (x == 0xFFFFFFFF) return "";
    if (x == 0) return fmt("%u.%u", v >> 16, v & 0xFFFF);
    if ((x & 0xFFFF) == 0xFFFF) return fmt("%u.%02u.%u", v >> 16, v & 0xFFFF, x >> 16);
    return fmt("%u.%02u.%u.%u", v >> 16, v & 0xFFFF, x >> 16, x & 0xFFFF);
}

// Repeats the options of the command line, for a normal run only. Arguments that do not start with
// a dash, such as paths, are left out.
void echoQualifiers(const VeskOptions& options, const StartupFacts& f) {
    bool shown = false;
    // A record log gets the option and its value as separate records, and no value record if it is
    // empty. Plain text puts them together on one line, with the heading printed before the first
    // option; `shown` is what makes it appear just once.
    auto show = [&](const std::string& option, const std::string& value) {
        if (options.machineReadableLog) {
            PRINTF_MRLOG_INFO(options, 0, kRecordParameter, stdout, "\"%s\"\n", q(option).c_str());
            if (!value.empty())
                PRINTF_MRLOG_INFO(options, 0, kRecordParameter, stdout, "\"%s\"\n",
                                  q(value).c_str());
        } else {
            if (!shown) PRINTF(options, 0, stdout, "%s", vskMsg[kMsgQualifiersHeading]);
            PRINTF(options, 0, stdout, " %s%s", option.c_str(), value.c_str());
        }
        shown = true;
    };
    for (int i = 1; i < f.argc; ++i) {
        const char* a = f.argv[i];
        // What follows "--" is not an option, even if it starts with a dash.
        if (strcmp(a, "--") == 0) break;
        // An argument that is an empty string has its text in f.echo under the same index, so that
        // table must reach as far as argv wherever such an argument occurs. An empty entry there
        // prints nothing.
        if (!a[0]) {
            const auto& e = f.echo[static_cast<size_t>(i)];
            if (!e.first.empty()) show(e.first, e.second);
        } else if (a[0] == '-') {
            show(a, "");
        }
    }
    if (shown && !options.machineReadableLog) PRINTF(options, 0, stdout, "\n");
    PRINTF(options, 0, stdout, "\n");
}

// Asks for the size first, then for the text. An error from the size query is accepted as long as
// a size came with it; 0 or more than 0x10000 gives an empty name, which ends the listing in
// forEachDataFile. The buffer is shared between entries and only grows, so the name is copied up
// to its terminator to leave out remains of a longer one.
std::string readName(IIdeDetails* entry, std::string& buffer) {
    U32 needed = 0;
    if (entry->lpVtbl->GetName(entry, 0, nullptr, &needed) < 0 && needed == 0) return "";
    if (needed == 0 || needed > 0x10000) return "";
    if (buffer.size() < needed) buffer.resize(needed);
    if (entry->lpVtbl->GetName(entry, needed, buffer.data(), &needed) < 0) return "";
    return std::string(buffer.c_str());
}

// Holds copies of an entry's values, so visitors do not deal with the engine's object or its
// release.
struct DataFileEntry {
    std::string name;
    U32 state = 0;
    SYSTEMTIME date{};
    S32 type = 0;
};

// Visits the engine's data-file list from its start; a failing read or an empty
// name ends the list.
template <typename Visit>
void forEachDataFile(IEnum* en, Visit visit) {
    // The enumerator may have been read before; without the reset the visit would start wherever
    // that reading ended.
    en->lpVtbl->Reset(en);
    std::string buffer;
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        if (en->lpVtbl->Next(en, 1, &item, &got) != 0 || got != 1 || !item) return;
        // Takes over the entry, so it is released at the end of each round and also on the early
        // return below.
        ComRef<IIdeDetails> entry(static_cast<IIdeDetails*>(item));
        DataFileEntry f;
        f.name = readName(entry.get(), buffer);
        if (f.name.empty() || entry->lpVtbl->GetState(entry.get(), &f.state) < 0 ||
            entry->lpVtbl->GetDate(entry.get(), &f.date) < 0 ||
            entry->lpVtbl->GetType(entry.get(), &f.type) < 0)
            return;
        visit(f);
    }
}

// The line for a data file the engine did not load; nothing for another state.
void sayNotLoaded(const VeskOptions& options, int important, FILE* stream, U32 state,
                  const char* file) {
    // The caller chooses the weight and the stream: listDataFiles uses level 0 on stdout with the
    // bare file name, sayDataFilesNotLoaded uses level 1 on stderr with the name as the engine
    // gave it.
    if (state == ZELMOR_IDE_VDL_FAILED)
        say(options, important, stream, kRecordVirusData,
            kindRecord("error", q(fmt("File %s not loaded (corrupt)", file))),
            fmt(vskMsg[kMsgDataFileCorrupt], file));
    else if (state == ZELMOR_IDE_VDL_INVALID_VERSION)
        say(options, important, stream, kRecordVirusData,
            kindRecord("error", q(fmt("File %s not loaded (incompatible version number)", file))),
            fmt(vskMsg[kMsgDataFileIncompatible], file));
}

// Prints a block of lines per file for a version report, or a single line per file for a normal
// run. The enumerator is dropped at the end, so a second call prints nothing.
void listDataFiles(VeskInfo* ctx, const StartupFacts&) {
    IEnum* en = ctx->dataFileEnum.get();
    if (!en) return;
    bool listed = false;
    forEachDataFile(en, [&](const DataFileEntry& f) {
        const std::string& name = f.name;
        const U32 state = f.state;
        const S32 type = f.type;
        // The main virus data is no additional file. If it is the sole entry, `listed` stays false
        // and neither heading nor closing blank line is printed.
        if (type == ZELMOR_TYPE_MAIN_VIRUS_DATA) return;
        const char* word = type == ZELMOR_TYPE_IDE   ? vskMsg[kMsgDataTypeIde]
                           : type == ZELMOR_TYPE_UPD ? vskMsg[kMsgDataTypeUpd]
                           : type == ZELMOR_TYPE_VDL ? vskMsg[kMsgDataTypeVdl]
                                                     : vskMsg[kMsgDataTypeUnknown];
        // Records use the fixed word "DAT" for this type, whereas the plain text takes its word
        // from the message table.
        std::string recordWord = type == ZELMOR_TYPE_VDL ? "DAT" : word;
        if (ctx->options.versionMode != kVersionNone) {
            if (!listed)
                info(ctx->options, kRecordProductInformation,
                     "Information on additional data files:", vskMsg[kMsgDataFilesHeading]);
            struct tm t {};
            TESKTIMEtotm(&f.date, &t);
            // Any state other than success or out of date is shown as not loaded, without the
            // reason that sayNotLoaded gives in a normal run.
            const char* status = state == ZELMOR_IDE_VDL_SUCCESS ? vskMsg[kMsgDataFileLoaded]
                                 : state == ZELMOR_IDE_VDL_OLD_WARNING
                                     ? vskMsg[kMsgDataFileOutOfDate]
                                     : vskMsg[kMsgDataFileNotLoaded];
            PRINTF(ctx->options, 0, stdout, "\n");
            info(ctx->options, kRecordProductInformation, "Data file name: " + q(name),
                 fmt(vskMsg[kMsgDataFileName], name.c_str()));
            info(ctx->options, kRecordProductInformation, "Data file type: " + recordWord,
                 fmt(vskMsg[kMsgDataFileType], word));
            std::string d = dateText(vskMsg[kMsgDataFileDate], t);
            // The last character, the message's line break, is cut because the record adds its own
            // after the closing quote. An empty text stays empty: size() - 1 then wraps to the
            // largest count, and substr takes what there is.
            say(ctx->options, 0, stdout, kRecordIdentityInformation,
                "\"" + q(d.substr(0, d.size() - 1)) + "\"\n", d);
            std::string st = fmt(vskMsg[kMsgDataFileStatus], status);
            say(ctx->options, 0, stdout, kRecordIdentityInformation,
                "\"" + q(st.substr(0, st.size() - 1)) + "\"\n", st);
        } else {
            const char* file = getFileNamePtr(name.c_str());
            // The directory is taken from the first listed file and printed once: "/opt/ide/a.ide"
            // gives "/opt/ide", "/a.ide" gives "/", and a name without a slash gives no line.
            if (!listed) {
                size_t last = name.rfind('/');
                if (last != std::string::npos) {
                    std::string dir = last == 0 ? "/" : name.substr(0, last);
                    say(ctx->options, 0, stdout, kRecordIdentityInformation,
                        "\"IDE directory\",\"" + q(dir) + "\"\n",
                        fmt(vskMsg[kMsgIdeDirectoryIs], dir.c_str()));
                }
            }
            if (state == ZELMOR_IDE_VDL_SUCCESS)
                say(ctx->options, 0, stdout, kRecordIdentityInformation,
                    "\"" + q(fmt("Using %s file %s", recordWord.c_str(), file)) + "\"\n",
                    fmt(vskMsg[kMsgUsingDataFile], word, file));
            else if (state == ZELMOR_IDE_VDL_OLD_WARNING)
                say(ctx->options, 0, stdout, kRecordVirusData,
                    kindRecord("info", q(fmt("File %s is older than 6 months", file))),
                    fmt(vskMsg[kMsgDataFileOld], file));
            else
                sayNotLoaded(ctx->options, 0, stdout, state, file);
        }
        // Set after the body, since the heading and directory lines above depend on it still being
        // false for the first file.
        listed = true;
    });
    if (listed) PRINTF(ctx->options, 0, stdout, "\n");
    ctx->dataFileEnum.reset();
}

}  // namespace

// kVersionNone prints the banner of a normal run; the other modes print the version report in its
// place. Both then share the data warnings and the data-file list, except for kVersionOption,
// which returns before them. The only error returned comes from ListConfigs.
HRESULT printStartReports(VeskInfo* ctx, const StartupFacts& f) {
    const VersionMode mode = ctx->options.versionMode;
    info(ctx->options, kRecordProductInformation, "Zelmor Anti-Virus", vskMsg[kMsgProductName]);
    std::string product = std::string(f.product.version) + f.product.suffix;
    if (mode == kVersionNone) {
        say(ctx->options, 0, stdout, kRecordProductVersion,
            "\"" + q(product + " [" + kPlatform + "]") + "\"\n",
            fmt(vskMsg[kMsgBannerVersion], f.product.version, f.product.suffix, kPlatform));
        if (f.integrityCheck)
            info(ctx->options, kRecordProductInformation,
                 fmt("VDB manifest version %s", f.manifestVersion),
                 fmt(vskMsg[kMsgManifestVersion], f.manifestVersion));
        say(ctx->options, 0, stdout, kRecordDataVersion, "\"" + q(f.dataVersion) + "\"\n",
            fmt(vskMsg[kMsgBannerDataVersionDate], f.dataVersion.c_str(), f.dataDateText.c_str()));
        say(ctx->options, 0, stdout, kRecordExtVirusCount,
            fmt("\"%ld\"\n", static_cast<long>(f.detections)),
            fmt(vskMsg[kMsgDetectionCount], static_cast<long>(f.detections)));
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // A year of 0 means that the virus data carries no date, and the clock's year is used. tm_year
    // counts from 1900, so 124 becomes 2024.
    int year = f.dataDate.wYear ? f.dataDate.wYear : local.tm_year + 1900;
    if (!ctx->options.machineReadableLog)
        PRINTF(ctx->options, 0, stdout, vskMsg[kMsgCopyright], year);
    PRINTF(ctx->options, 0, stdout, "\n");
    // The line shows the local clock, not the data date, but is printed only if the data has a
    // date.
    if (f.dataDate.wYear) {
        std::string line = dateText(vskMsg[kMsgSystemTime], local);
        info(ctx->options, kRecordProductInformation, line.substr(0, line.size() - 1), line);
    }
    struct tm data {};
    TESKTIMEtotm(&f.dataDate, &data);
    if (mode != kVersionNone) {
        PRINTF(ctx->options, 0, stdout, "\n");
        say(ctx->options, 0, stdout, kRecordProductVersion, "\"" + q(product) + "\"\n",
            fmt(vskMsg[kMsgVersionProduct], f.product.version, f.product.suffix));
        std::string ev = engineVersionText(f.version, f.extendedVersion);
        say(ctx->options, 0, stdout, kRecordEngineVersion, "\"" + q(ev) + "\"\n",
            fmt(vskMsg[kMsgVersionEngine], ev.c_str()));
        if (f.integrityCheck)
            info(ctx->options, kRecordProductInformation,
                 fmt("VDB manifest version: %s", f.manifestVersion),
                 fmt(vskMsg[kMsgVersionManifest], f.manifestVersion));
        say(ctx->options, 0, stdout, kRecordDataVersion, "\"" + q(f.dataVersion) + "\"\n",
            fmt(vskMsg[kMsgVersionData], f.dataVersion.c_str()));
        // The padding makes this 2.07.350. The same two numbers are passed to the plain text below
        // and must be changed together with these.
        info(ctx->options, kRecordProductInformation,
             fmt("User interface version: 2.%02u.%03u", 7u, 350u),
             fmt(vskMsg[kMsgVersionUserInterface], 7u, 350u, ""));
        info(ctx->options, kRecordProductInformation, fmt("Platform: %s", kPlatform),
             fmt(vskMsg[kMsgVersionPlatform], kPlatform));
        info(ctx->options, kRecordProductInformation, dateText("Released: %d %B %Y", data),
             dateText(vskMsg[kMsgVersionReleased], data));
        say(ctx->options, 0, stdout, kRecordExtVirusCount,
            fmt("\"%ld\"\n", static_cast<long>(f.detections)),
            fmt(vskMsg[kMsgVersionTotalViruses], static_cast<long>(f.detections)));
        // The short report ends here. The enumerator is released unread, because listDataFiles,
        // which would otherwise do it, is not reached.
        if (mode == kVersionOption) {
            ctx->dataFileEnum.reset();
            return 0;
        }
    }
    if (mode == kVersionNone) echoQualifiers(ctx->options, f);
    // Virus data the run goes on with although it is not whole.
    if (f.missingPartTolerated || f.checksumTolerated) {
        // One cause is named even if both flags are set, and the missing part takes precedence.
        const char* text = f.missingPartTolerated ? vskMsg[kMsgEngineInitPartMissing]
                                                  : vskMsg[kMsgEngineInitChecksum];
        std::string m = text;
        // Removes the line break for the record, while the plain form keeps it. The message must
        // not be empty, as pop_back needs a character to remove.
        m.pop_back();
        say(ctx->options, 1, stderr, kRecordVirusEngine, kindRecord("error", m), text);
        std::string w =
            "Warning: Continuing with incomplete data at operator insistence. Some viruses may not "
            "be detected.";
        // Goes to stderr at level 1 like the line before it, so the warning is kept apart from the
        // ordinary report on stdout.
        say(ctx->options, 1, stderr, kRecordProductInformation, kindRecord("error", w),
            vskMsg[kMsgIncompleteDataWarning]);
    }
    listDataFiles(ctx, f);
    // A partial answer from the engine is reported but does not end the run; the values printed
    // above may be incomplete in that case.
    if (f.versionStatus == ZELMOR_TESK_S_PARTIAL_INFO) {
        say(ctx->options, 1, stdout, kRecordProductInformation,
            kindRecord("error",
                       "Could not retrieve all required information from the detection engine"),
            vskMsg[kMsgEngineInfoIncomplete]);
        PRINTF(ctx->options, 1, stdout, "\n");
    }
    if (mode == kVersionFull) {
        PRINTF(ctx->options, 0, stdout, "\n%s", vskMsg[kMsgExtensionsHeading]);
        // The note on files without an extension depends on what printExtensionList returns, so
        // the list has to be printed first.
        if (printExtensionList(ctx->options))
            PRINTF(ctx->options, 0, stdout, "%s", vskMsg[kMsgExtensionlessNote]);
        PRINTF(ctx->options, 0, stdout, "\n%s", vskMsg[kMsgArchiveTypesHeading]);
        printArchiveInfo(ctx);
        PRINTF(ctx->options, 0, stdout, "%s", vskMsg[kMsgArchiveTypesNote]);
    } else if (mode == kVersionConfigs) {
        HRESULT r = ListConfigs(ctx);
        if (r < 0) return r;
    }
    return 0;
}

// Asks the engine for a fresh list instead of using ctx->dataFileEnum, so it does not matter
// whether listDataFiles has already released that one. Files that loaded, and the main virus data,
// are passed over silently.
void sayDataFilesNotLoaded(VeskInfo* ctx) {
    ITESK4* e = ctx->engine.get();
    if (!e) return;
    IEnum* raw = nullptr;
    // Null is passed for the details that are not needed here. The call's result is not looked at:
    // a list pointer that is still null is what ends the function.
    e->lpVtbl->GetVersionInfo(e, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                              &ZELMOR_IID_ENUM_IDEDETAILS, reinterpret_cast<void**>(&raw));
    ComRef<IEnum> en(raw);
    if (!raw) return;
    forEachDataFile(raw, [&](const DataFileEntry& f) {
        if (f.type != ZELMOR_TYPE_MAIN_VIRUS_DATA)
            sayNotLoaded(ctx->options, 1, stderr, f.state, f.name.c_str());
    });
}

// Takes over the caller's reference to `report` and releases it on return, so the caller must not
// release or use it afterwards. A null report prints nothing at all, while an empty one still gets
// the closing blank line in plain output.
void printIntegrityInfo(const VeskOptions& options, IEnum* report) {
    if (!report) return;
    ComRef<IEnum> owner(report);
    report->lpVtbl->Reset(report);
    bool first = true;
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        if (report->lpVtbl->Next(report, 1, &item, &got) != 0 || got != 1 || !item) break;
        ComRef<IIntegrityEntry> entry(static_cast<IIntegrityEntry*>(item));
        // Printed with the first entry instead of before the loop, so an empty report has no
        // heading.
        if (first && !options.machineReadableLog)
            PRINTF(options, 0, stdout, "%s", vskMsg[kMsgIntegrityReportHeading]);
        first = false;
        char name[1024] = {};
        U8 digest[20] = {};
        U32 state = 0;
        entry->lpVtbl->GetName(entry.get(), sizeof name, name, nullptr);
        // Guarantees a terminator even if a name fills all 1024 bytes.
        name[sizeof name - 1] = '\0';
        entry->lpVtbl->GetDigest(entry.get(), digest);
        entry->lpVtbl->GetState(entry.get(), &state);
        std::string hex;
        // Two digits per byte keep leading zeros: 0x0a becomes "0a", and 20 bytes always give 40
        // characters.
        for (U8 b : digest) hex += fmt("%02x", b);
        // A file the manifest does not know has no expected digest, so the record carries "0" in
        // that field and the plain line leaves it out. The number of fields in the record stays
        // the same as for the other states.
        if (state == ZELMOR_INTEGRITY_STATUS_NOT_IN_MANIFEST) {
            const char* phrase = "unexpected (not in manifest)";
            say(options, 0, stdout, kRecordVirusData,
                "\"info\",\"VDB integrity report\",\"" + q(name) + "\",\"0\",\"" + phrase + "\"\n",
                fmt(vskMsg[kMsgIntegrityLine2], name, phrase));
        } else {
            // A state that matches none of the three named ones ends as "unknown error", so an
            // entry is never dropped from the report.
            const char* word = state == ZELMOR_INTEGRITY_STATUS_MISSING ? "missing"
                               : state == ZELMOR_INTEGRITY_STATUS_CHECKSUM_MISMATCH
                                   ? "checksum mismatch"
                               : state == ZELMOR_INTEGRITY_STATUS_OK ? "OK"
                                                                     : "unknown error";
            say(options, 0, stdout, kRecordVirusData,
                "\"info\",\"VDB integrity report\",\"" + q(name) + "\",\"" + hex + "\",\"" + word +
                    "\"\n",
                fmt(vskMsg[kMsgIntegrityLine3], name, hex.c_str(), word));
        }
    }
    if (!options.machineReadableLog) PRINTF(options, 0, stdout, "\n");
}

}  // namespace scanner
