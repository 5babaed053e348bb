/*
 * Builds and edits three lists in the options: executable extensions, archive types, and the
 * extensions of archive types that are switched on. initialiseExtensionLists has to run first,
 * because adding to a list that does not exist returns 0. It reads the virus data through the
 * library and falls back to a built-in table for either list that cannot be read. The archive
 * extension list is still empty after that; processArchiveOption changes it through
 * switchArchiveType, where the extensions follow only a setting that the engine took.
 */
#include "scanner/ExtensionLists.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/FileWrappers.h"
#include "platform/Strings.h"
#include "scanner/GenericList.h"
#include "scanner/Output.h"
#include "scanner/TeskLibrary.h"
#include "scanner/VeskInfo.h"

namespace scanner {

// The empty string ends the table and stops addDefaultExtensions. Order matters around wildcards:
// HTA stands before HT?, because once HT? is listed, adding HTA finds a match and stores nothing.
const char* const defaultExtensionList[] = {
    "386", "3GR", "ADD", "COM", "CPL", "DLL", "DMD", "DOC", "DOT", "DRV", "EXE",
    "FLT", "FON", "FOT", "I13", "IFS", "MOD", "MPD", "OCX", "OV?", "PDR", "SCR",
    "SYS", "VXD", "XL?", ".",   "VB?", "INI", "PPT", "PPS", "POT", "MPP", "MPT",
    "HLP", "HTA", "HT?", "SRC", "SHB", "SHS", "PRC", ""};

namespace {

// One built-in archive type, used when readArchList fails. addArchiveTypeToList copies the texts
// into an ArchiveType.
struct FallbackArchive {
    const char* option;
    const char* word;
    std::vector<const char*> extensions;
};
const FallbackArchive fallbackArchiveInfo[] = {
    {"ZipDecompression", "zip", {"ZIP"}}, {"ArjDecompression", "arj", {"ARJ"}},
    {"RarDecompression", "rar", {"RAR"}}, {"GZipDecompression", "gzip", {"GZ", "TGZ"}},
    {"CmzDecompression", "cmz", {"Z"}},   {"TarDecompression", "tar", {"TAR"}},
};

// Ties an engine option that has no row in fallbackArchiveInfo to its one extension.
struct AdditionalExtension {
    const char* option;
    const char* extension;
};
const AdditionalExtension additionalTESKExtensions[] = {{"UueDecompression", "UUE"},
                                                        {"MSCabinet", "CAB"}};

// The list code passes the sought item first and the stored entry second, so "?" is a wildcard
// only in the stored entry. Do not swap the arguments.
int compareExtension(const void* a, const void* b) {
    return cmpExtensions(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 0 : 1;
}
// Two types are equal only when option, word and extensions agree, ignoring case. Extension order
// counts: GZ, TGZ and TGZ, GZ under one option and word are two types.
int compareArchiveType(const void* a, const void* b) {
    auto* x = static_cast<const ArchiveType*>(a);
    auto* y = static_cast<const ArchiveType*>(b);
    if (VENG_stricmp(x->option.c_str(), y->option.c_str()) != 0) return 1;
    if (VENG_stricmp(x->word.c_str(), y->word.c_str()) != 0) return 1;
    if (x->extensions.size() != y->extensions.size()) return 1;
    for (size_t i = 0; i < x->extensions.size(); ++i)
        if (VENG_stricmp(x->extensions[i].c_str(), y->extensions[i].c_str()) != 0) return 1;
    return 0;
}

std::string upper(const char* s) {
    std::string u = s;
    // Without the cast, bytes above 127 could reach ZELMOR_toupper as negative numbers where char
    // is signed.
    for (char& c : u) c = static_cast<char>(ZELMOR_toupper(static_cast<unsigned char>(c)));
    return u;
}

// A text out of a string-out getter, up to 256 bytes.
template <class F>
bool getText(F&& get, std::string& out) {
    char buf[257];
    if (get(sizeof buf, buf) < 0) return false;
    out = buf;
    return true;
}

// Lets Held release an interface on every way out of a function, including the early returns of
// the two readers.
struct ComRelease {
    void operator()(void* p) const {
        if (p) static_cast<IVeskUnknown2*>(p)->lpVtbl->Release(p);
    }
};
using Held = std::unique_ptr<void, ComRelease>;

bool addDefaultExtensions(VeskOptions& options) {
    for (int i = 0; defaultExtensionList[i][0]; ++i)
        if (!addToList(options.executableExtensions.get(), defaultExtensionList[i])) return false;
    return true;
}

// Reads every entry before adding the first, so a failed read leaves the executable list as it
// was.
bool readExtList(const TeskLibrary& library, VeskOptions& options, void* container) {
    void* raw = nullptr;
    if (library.createVessainExtList(&raw, &ZELMOR_IID_IVESSEXTLIST, container, "extlist") < 0)
        return false;
    Held held(raw);
    auto* list = static_cast<IVessExtList*>(raw);
    U32 count = 0;
    HRESULT r = list->lpVtbl->GetCount(list, ZELMOR_VESS_COUNT_ARGUMENT, &count);
    // Stricter than the other calls here: a positive result other than 19 is a failure too.
    if (r != 0 && r != 19) return false;
    std::vector<std::string> entries;
    for (U32 i = 0; i < count; ++i) {
        std::string e;
        if (!getText(
                [&](U32 n, char* b) { return list->lpVtbl->GetExtension(list, i, n, b, nullptr); },
                e))
            return false;
        // "..." is stored as ".", the spelling that defaultExtensionList uses and
        // printExtensionList looks for.
        entries.push_back(e == "..." ? "." : upper(e.c_str()));
    }
    for (const std::string& e : entries)
        if (!addToList(options.executableExtensions.get(), e.c_str())) return false;
    return true;
}

// Adds each type as soon as it is read, so a failure part way leaves the earlier types in the
// list. The caller has to start a new list before using the fallback table.
bool readArchList(const TeskLibrary& library, VeskOptions& options, void* container) {
    void* raw = nullptr;
    if (library.createVessainArchList(&raw, &ZELMOR_IID_IVESSARCHLIST, container, "archinfo") < 0)
        return false;
    Held held(raw);
    auto* list = static_cast<IVessArchList*>(raw);
    U32 count = 0;
    if (list->lpVtbl->GetCount(list, &count) < 0) return false;
    for (U32 i = 0; i < count; ++i) {
        void* ir = nullptr;
        if (list->lpVtbl->GetEntry(list, i, &ZELMOR_IID_IVESSARCHINFO, &ir) < 0) return false;
        Held hi(ir);
        auto* info = static_cast<IVessArchInfo*>(ir);
        std::string option, word;
        // A count above 64 fails the whole read before exts is sized from it.
        U32 n = 0;
        if (!getText(
                [&](U32 s, char* b) { return info->lpVtbl->GetOptionName(info, s, b, nullptr); },
                option) ||
            !getText([&](U32 s, char* b) { return info->lpVtbl->GetWord(info, s, b, nullptr); },
                     word) ||
            info->lpVtbl->GetExtensionCount(info, &n) < 0 || n > 64)
            return false;
        // Sized once and never grown, because ptrs keeps c_str() pointers into these strings and a
        // reallocation would leave them dangling.
        std::vector<std::string> exts(n);
        std::vector<const char*> ptrs;
        for (U32 k = 0; k < n; ++k) {
            if (!getText(
                    [&](U32 s, char* b) {
                        return info->lpVtbl->GetExtension(info, k, s, b, nullptr);
                    },
                    exts[k]))
                return false;
            ptrs.push_back(exts[k].c_str());
        }
        if (!addArchiveTypeToList(options, option.c_str(), word.c_str(), n, ptrs.data()))
            return false;
    }
    return true;
}

// Switches one archive type; the engine's answer, or 0x8000FFFF when its
// extensions could not follow.
HRESULT switchArchiveType(VeskInfo* ctx, const ArchiveType& t, bool on) {
    // Callers check that the engine exists; it is used here without a test.
    ITESK4* e = ctx->engine.get();
    HRESULT r = e->lpVtbl->SetConfigValue(e, t.option.c_str(), ZELMOR_TYPE_U32, on ? "1" : "0");
    // The extension list must not change when the engine refused the value or did not apply it, so
    // both answers return before the loop.
    if (r < 0 || r == ZELMOR_TESK_S_NOT_APPLIED) return r;
    for (const std::string& x : t.extensions) {
        int ok = on ? addExtensionToArchiveList(ctx->options, x.c_str())
                    : removeExtensionFromArchiveList(ctx->options, x.c_str());
        if (!ok) return ZELMOR_E_UNEXPECTED;
    }
    return r;
}

}  // namespace

int zelmorManipulateExtensions(VeskInfo*) {
    return 1;
}
// Returns 0 for a match and 1 otherwise; two null pointers match, one alone does not.
int cmpExtensions(const char* x, const char* e) {
    if (!x && !e) return 0;
    if (!x || !e) return 1;
    for (;; ++x, ++e) {
        // The end test comes before the wildcard test, so "?" needs a real character: against HT?,
        // HTA matches, while HT and HTML do not.
        if (!*x || !*e) return *x == *e ? 0 : 1;
        if (*e == '?') continue;
        if (ZELMOR_toupper(static_cast<unsigned char>(*x)) !=
            ZELMOR_toupper(static_cast<unsigned char>(*e)))
            return 1;
    }
}

// Returns 1 once the lists are filled from either source. Unreadable virus data is not an error,
// but a failure to get the file callbacks or to build a list gives 0.
int initialiseExtensionLists(VeskInfo* ctx) {
    if (!ctx) return 0;
    Held container;
    if (!ctx->virusDataPath.empty() && ctx->library && ctx->library->createVessainer) {
        FileCallbacks callbacks{};
        if (!zelmorGetFileCallbacks(&callbacks)) return 0;
        // Slot 0 carries a magic number cast to a pointer, not a function address. It is set after
        // the fill so that this value is the one that stays.
        callbacks.entry[0] =
            reinterpret_cast<void*>(static_cast<uintptr_t>(ZELMOR_FILECALLBACKS_MAGIC));
        // Splits the path into directory and base name: "/data/v.1/main.vdb" gives "/data/v.1/"
        // and "main". The dot is sought after the last slash only, so dots in directory names
        // stay.
        const std::string& p = ctx->virusDataPath;
        size_t slash = p.rfind('/');
        std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
        size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.erase(dot);
        VessainerParams params{ZELMOR_VESSAINER_PARAMS_MAGIC, {0, 0, 0}, ".vdb", ".v"};
        void* raw = nullptr;
        // A path without a slash passes a null directory, not an empty string.
        const char* d = dir.empty() ? nullptr : dir.c_str();
        if (ctx->library->createVessainer(&raw, &ZELMOR_IID_IVESSAINER, d, base.c_str(), &params,
                                          &callbacks) < 0) {
            // The second try uses the same names with both extensions emptied. If it fails as
            // well, container stays null and both lists come from the built-in tables.
            params.extension1[0] = params.extension2[0] = 0;
            raw = nullptr;
            if (ctx->library->createVessainer(&raw, &ZELMOR_IID_IVESSAINER, d, base.c_str(),
                                              &params, &callbacks) < 0)
                raw = nullptr;
        }
        container.reset(raw);
    }

    VeskOptions& options = ctx->options;
    options.executableExtensions.reset(newTextList(compareExtension));
    if (!options.executableExtensions) return 0;
    bool ok = container && readExtList(*ctx->library, options, container.get());
    if (!ok) {
        // A new list drops whatever a failed read had added, so virus data entries and defaults
        // never mix.
        options.executableExtensions.reset(newTextList(compareExtension));
        if (!options.executableExtensions || !addDefaultExtensions(options)) {
            options.executableExtensions.reset();
            return 0;
        }
    }

    // Starts empty and is not filled here, since no archive type has been switched on yet.
    options.archiveTypeExtensions.reset(newTextList(compareExtension));
    if (!options.archiveTypeExtensions || !initialiseArchiveList(options)) return 0;
    if (!(container && readArchList(*ctx->library, options, container.get()))) {
        // Clears the types that readArchList added before it failed. The executable list is left
        // alone, so it may come from the virus data while the archive types are built in.
        if (!initialiseArchiveList(options)) return 0;
        for (const FallbackArchive& f : fallbackArchiveInfo)
            if (!addArchiveTypeToList(options, f.option, f.word,
                                      static_cast<U32>(f.extensions.size()), f.extensions.data()))
                return 0;
    }
    return 1;
}

// Leaves all three pointers null; adding or removing then returns 0 until the lists are built
// again.
void destroyExtensionLists(VeskOptions& options) {
    options.executableExtensions.reset();
    options.archiveTypeExtensions.reset();
    options.archiveTypes.reset();
}

// Returns 1 as well when a listed entry already matches: with OV? listed, adding "ovl" stores
// nothing.
int addExtensionToExecutableList(VeskOptions& options, const char* ext) {
    if (!ext) return 0;
    std::string u = upper(ext);
    return addToList(options.executableExtensions.get(), u.c_str());
}
// Returns 1 even when nothing matched; 0 means a null extension or no list.
int removeExtensionFromExecutableList(VeskOptions& options, const char* ext) {
    if (!ext) return 0;
    std::string u = upper(ext);
    return removeFromList(options.executableExtensions.get(), u.c_str());
}
int addExtensionToArchiveList(VeskOptions& options, const char* ext) {
    if (!ext) return 0;
    std::string u = upper(ext);
    return addToList(options.archiveTypeExtensions.get(), u.c_str());
}
int removeExtensionFromArchiveList(VeskOptions& options, const char* ext) {
    if (!ext) return 0;
    std::string u = upper(ext);
    return removeFromList(options.archiveTypeExtensions.get(), u.c_str());
}

// A null option or one without a row in the table needs no work and counts as success; 0 means
// that an add failed.
int addTESKExtensionToList(VeskOptions& options, const char* option) {
    if (!option) return 1;
    for (const AdditionalExtension& a : additionalTESKExtensions)
        if (VENG_stricmp(option, a.option) == 0 && !addExtensionToArchiveList(options, a.extension))
            return 0;
    return 1;
}

int removeTESKExtensionFromList(VeskOptions& options, const char* option) {
    if (!option) return 1;
    for (const AdditionalExtension& a : additionalTESKExtensions)
        if (VENG_stricmp(option, a.option) == 0 &&
            !removeExtensionFromArchiveList(options, a.extension))
            return 0;
    return 1;
}

// Prints 11 entries to a row. The "." entry is not printed; the return value of 1 tells the caller
// that it is listed.
int printExtensionList(const VeskOptions& options) {
    if (!options.executableExtensions) return 0;
    genericList* l = options.executableExtensions.get();
    int dot = 0, printed = 0;
    for (S32 i = 0; i < l->count; ++i) {
        auto* e = static_cast<const char*>(l->items[i]);
        if (strcmp(e, ".") == 0) {
            dot = 1;
            continue;
        }
        PRINTF(options, 0, stdout, i == l->count - 1 ? "%s" : "%s, ", e);
        if (++printed % 11 == 0) PRINTF(options, 0, stdout, "\n");
    }
    // Ends a row that is not full. The built-in list prints 39 entries, three full rows and one of
    // 6; with 33 the last newline would already be out.
    if (printed % 11 != 0) PRINTF(options, 0, stdout, "\n");
    return dot;
}

// Also serves to empty the list: the old one and its types are dropped.
int initialiseArchiveList(VeskOptions& options) {
    options.archiveTypes.reset(
        initialiseList(compareArchiveType, duplicateOf<ArchiveType>, cleanOf<ArchiveType>));
    return options.archiveTypes ? 1 : 0;
}
void destroyArchiveList(VeskOptions& options) {
    options.archiveTypes.reset();
}

int addArchiveTypeToList(VeskOptions& options, const char* option, const char* word, U32 count,
                         const char* const* extensions) {
    if (!option || !options.archiveTypes) return 0;
    // Only a model on the stack; the list stores its own duplicate. Null extensions are skipped,
    // so the stored type may have fewer than count.
    ArchiveType t{option, word ? word : "", {}};
    for (U32 i = 0; i < count; ++i)
        if (extensions && extensions[i]) t.extensions.emplace_back(extensions[i]);
    return addToList(options.archiveTypes.get(), &t);
}

// Returns 1 when the argument is an archive option, even if the engine refused it, and 0 when it
// is not one. The engine's answer goes to result.
int processArchiveOption(VeskInfo* ctx, const char* argument, HRESULT* result, HRESULT* warning) {
    if (result) *result = 0;
    if (warning) *warning = 0;
    if (!ctx || !argument) return 0;
    genericList* types = ctx->options.archiveTypes.get();
    bool all = VENG_stricmp(argument, "-archive") == 0,
         none = VENG_stricmp(argument, "-narchive") == 0;
    if (all || none) {
        // One refusal does not stop the loop. result gets the answer for the last type, so an
        // earlier failure shows only in warning, which keeps the latest bad answer.
        HRESULT last = 0, warn = 0;
        for (S32 i = 0; ctx->engine && i < howManyInList(types); ++i) {
            HRESULT r =
                switchArchiveType(ctx, *static_cast<ArchiveType*>(getNthItemInList(types, i)), all);
            // An archive type this engine does not know at all is not a failure here;
            // the engine names an unknown option 0x8004020C.
            if (r == ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED || r == ZELMOR_TESK_E_UNKNOWN_OPTION) r = 0;
            if (r < 0 || r == ZELMOR_TESK_S_NOT_APPLIED) warn = r;
            last = r;
        }
        if (result) *result = last;
        if (warning) *warning = warn;
        return 1;
    }
    for (S32 i = 0; i < howManyInList(types); ++i) {
        auto* t = static_cast<ArchiveType*>(getNthItemInList(types, i));
        // For the word zip, "-zip" switches on, "-nzip" and "-nozip" switch off. The first type
        // that matches ends the search.
        std::string on = "-" + t->word, off1 = "-n" + t->word, off2 = "-no" + t->word;
        bool isOn = VENG_stricmp(argument, on.c_str()) == 0;
        if (!isOn && VENG_stricmp(argument, off1.c_str()) != 0 &&
            VENG_stricmp(argument, off2.c_str()) != 0)
            continue;
        HRESULT r = ctx->engine ? switchArchiveType(ctx, *t, isOn) : ZELMOR_E_UNEXPECTED;
        if (result) *result = r;
        return 1;
    }
    return 0;
}

void printArchiveInfo(VeskInfo* ctx) {
    if (!ctx || !ctx->engine) return;
    ITESK4* e = ctx->engine.get();
    for (S32 i = 0; i < howManyInList(ctx->options.archiveTypes.get()); ++i) {
        auto* t = static_cast<ArchiveType*>(getNthItemInList(ctx->options.archiveTypes.get(), i));
        // Asks with no buffer, only to learn whether the engine accepts the option; types it fails
        // on are not printed.
        U32 need = 0;
        if (e->lpVtbl->GetConfigValue(e, t->option.c_str(), ZELMOR_TYPE_U32, 0, nullptr, &need) < 0)
            continue;
        PRINTF(ctx->options, 0, stdout, "%-20s -%-20s    ", t->option.c_str(), t->word.c_str());
        for (size_t k = 0; k < t->extensions.size(); ++k)
            PRINTF(ctx->options, 0, stdout, k + 1 == t->extensions.size() ? "%s " : "%s, ",
                   t->extensions[k].c_str());
        PRINTF(ctx->options, 0, stdout, "\n");
    }
}

}  // namespace scanner
