/*
 * Decides which paths a scan skips and what happens to a file's access time. Names are first
 * collected in lists by the add functions; zelmorManipulateExclusions then moves exact names of
 * files it can examine into sets of device and inode numbers. The queries try those sets first,
 * then the remaining names and patterns. A file is therefore recognised by identity even under
 * another path, such as a hard link. Names added after the move still work, but by their text
 * alone.
 */
#include "scanner/Exclusions.h"

#include <csignal>
#include <cstring>
#include <new>

#include "platform/FileWrappers.h"
#include "platform/Find.h"
#include "platform/Strings.h"
#include "scanner/Backtrack.h"
#include "scanner/GenericList.h"
#include "scanner/Matchers.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

namespace scanner {

// "/sys" joins the list: like "/proc" it holds files the kernel makes up on
// reading, some of which block or act when read, and none of which is user data.
const char* const defaultSpecialList[] = {"/dev", "/devices", "/proc", "/sys", ""};

namespace {

// The kind takes part, so the same text may be listed once as an exact name and once as a pattern.
int compareExclusion(const void* a, const void* b) {
    auto* x = static_cast<const ExclusionName*>(a);
    auto* y = static_cast<const ExclusionName*>(b);
    return x->kind == y->kind && x->name == y->name ? 0 : 1;
}
int compareAtime(const void* a, const void* b) {
    auto* x = static_cast<const ResetAtimeName*>(a);
    auto* y = static_cast<const ResetAtimeName*>(b);
    return x->kind == y->kind && x->name == y->name ? 0 : 1;
}
// Used for the exclusion paths, which thus ignore case, while exact exclusion names are compared
// with case.
int compareCaseless(const void* a, const void* b) {
    return VENG_stricmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 0 : 1;
}
bool hasWildcard(const std::string& s) {
    return s.find_first_of("?*") != std::string::npos;
}

std::string withoutTrailingSlash(const char* name) {
    std::string s = name;
    // Drops one slash: "/tmp/" becomes "/tmp", the form a path is compared with. The root "/" is
    // kept, as it would otherwise become empty.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// What a path names, as the identity sets hold it.
struct FileId {
    U64 device = 0;
    U64 inode = 0;
};

// False when the path cannot be examined.
bool fileIdOf(const char* path, FileId& id) {
    struct stat st {};
    if (zelmorGetFileInfo(path, &st) != 0) return false;
    id = {static_cast<U64>(st.st_dev), static_cast<U64>(st.st_ino)};
    return true;
}

bool idsContain(BacktrackSet& set, const FileId& id) {
    return backtrackContains(&set.list, id.device, id.inode);
}

bool idsContain(BacktrackSet& set, const char* path) {
    FileId id;
    return fileIdOf(path, id) && idsContain(set, id);
}

// False means the file could not be examined or memory ran out. The caller then keeps the name in
// its list, so the entry is not lost.
bool addIds(BacktrackSet& set, const char* path) {
    FileId id;
    return fileIdOf(path, id) && backtrackInsert(&set.list, id.device, id.inode) != AVL_FAILED;
}

bool patternMatches(const std::string& pattern, const char* path) {
    return matchWildcard(path, pattern.c_str()) ||
           matchWildcard(getFileNamePtr(path), pattern.c_str());
}

}  // namespace

int zelmorManipulateExclusions(VeskOptions& options) {
    // The empty string ends defaultSpecialList, so it must stay last. A directory absent on this
    // system is simply not added; isThisSpecial also compares the names.
    if (options.skipSpecial)
        for (int i = 0; defaultSpecialList[i][0]; ++i)
            addIds(options.specialIds, defaultSpecialList[i]);
    if (options.exclusionNames) {
        // Entries are collected first and removed after the loop, because removing one during the
        // walk would shift the indexes and skip its neighbour.
        std::vector<ExclusionName> moved;
        for (S32 i = 0; i < howManyInList(options.exclusionNames.get()); ++i) {
            auto* n =
                static_cast<ExclusionName*>(getNthItemInList(options.exclusionNames.get(), i));
            // Patterns name no single file and always stay in the list.
            if (n->kind == EXCLUDE_EXACT && addIds(options.excludedIds, n->name.c_str()))
                moved.push_back(*n);
        }
        for (const ExclusionName& n : moved) removeFromList(options.exclusionNames.get(), &n);
    }
    if (options.resetAtimeNames) {
        std::vector<ResetAtimeName> moved;
        for (S32 i = 0; i < howManyInList(options.resetAtimeNames.get()); ++i) {
            auto* n =
                static_cast<ResetAtimeName*>(getNthItemInList(options.resetAtimeNames.get(), i));
            // The entry's kind selects the set, since restoring and keeping need separate ones.
            if (n->kind == ATIME_RESTORE_EXACT && addIds(options.resetAtimeIds, n->name.c_str()))
                moved.push_back(*n);
            else if (n->kind == ATIME_KEEP_EXACT && addIds(options.keepAtimeIds, n->name.c_str()))
                moved.push_back(*n);
        }
        for (const ResetAtimeName& n : moved) removeFromList(options.resetAtimeNames.get(), &n);
    }
    return 1;
}

int zelmorManipulateAreasOne(VeskOptions&) {
    return 1;
}
int zelmorManipulateAreasTwo(VeskOptions&) {
    return 1;
}

// The walker's record of the file it is scanning spares a look-up per file.
static bool idsContain(const FileScan& file, BacktrackSet& set, const char* path) {
    // The recorded numbers serve only if the record is filled and its path is exactly this one.
    // For any other path the file itself is examined.
    if (!file.knownPath.empty() && file.knownPath == path)
        return idsContain(set, FileId{file.knownDevice, file.knownInode});
    return idsContain(set, path);
}

int isThisSpecial(const VeskOptions& options, const FileScan& file, const char* path) {
    if (!path || !options.skipSpecial) return 0;
    if (idsContain(file, options.specialIds, path)) return 1;
    // Catches the default directories by name when their identity was not recorded. Only the entry
    // itself is equal: "/proc" matches here, "/proc/1" does not.
    for (int i = 0; defaultSpecialList[i][0]; ++i)
        if (strcmp(path, defaultSpecialList[i]) == 0) return 1;
    return options.exclusionPaths && isInList(options.exclusionPaths.get(), path) ? 1 : 0;
}

int isThisExcluded(const VeskOptions& options, const FileScan& file, const char* path) {
    // The flag, not the list's length, decides: the list can be empty because its names have moved
    // to excludedIds.
    if (!path || !options.exclusionsGiven) return 0;
    if (idsContain(file, options.excludedIds, path)) return 1;
    for (S32 i = 0; i < howManyInList(options.exclusionNames.get()); ++i) {
        auto* n = static_cast<ExclusionName*>(getNthItemInList(options.exclusionNames.get(), i));
        // Exact names still here could not be turned into an identity, or were added later, so
        // their text is compared.
        if (n->kind == EXCLUDE_EXACT ? n->name == path : patternMatches(n->name, path)) return 1;
    }
    return 0;
}

int isThisExcludedFS(const VeskOptions&, const char*) {
    return 0;
}

int getThisResetAtimeAction(const VeskOptions& options, const char* path, int defaultAction) {
    if (!path || !options.resetAtimeNamesGiven) return defaultAction;
    // One look at the file for both sets: with names given, the walker asks this of
    // every file and directory it meets.
    FileId id;
    if (fileIdOf(path, id)) {
        // Identity outranks the listed names, and restore outranks keep if a file is in both sets,
        // for example through two hard links.
        if (idsContain(options.resetAtimeIds, id)) return kAtimeRestore;
        if (idsContain(options.keepAtimeIds, id)) return kAtimeKeep;
    }
    // Among the names left, the first match in list order decides, so a pattern listed early can
    // win over a later exact name.
    for (S32 i = 0; i < howManyInList(options.resetAtimeNames.get()); ++i) {
        auto* n = static_cast<ResetAtimeName*>(getNthItemInList(options.resetAtimeNames.get(), i));
        bool exact = n->kind == ATIME_RESTORE_EXACT || n->kind == ATIME_KEEP_EXACT;
        if (exact ? n->name == path : patternMatches(n->name, path))
            return n->kind == ATIME_RESTORE_EXACT || n->kind == ATIME_RESTORE_PATTERN
                       ? kAtimeRestore
                       : kAtimeKeep;
    }
    return defaultAction;
}

int initialiseUserExclusionNameList(VeskOptions& options) {
    options.exclusionNames.reset(
        initialiseList(compareExclusion, duplicateOf<ExclusionName>, cleanOf<ExclusionName>));
    return options.exclusionNames ? 1 : 0;
}
void destroyUserExclusionNameList(VeskOptions& options) {
    options.exclusionNames.reset();
}

int addNameToExclusionNameList(VeskOptions& options, const char* name) {
    if (!name || !options.exclusionNames) return 0;
    ExclusionName e{EXCLUDE_EXACT, withoutTrailingSlash(name)};
    // isThisExcluded answers 0 without looking until this flag is set.
    options.exclusionsGiven = true;
    // Without expandWildcards, '?' and '*' are ordinary characters and the name stays exact.
    if (options.expandWildcards && hasWildcard(e.name)) e.kind = EXCLUDE_PATTERN;
    return addToList(options.exclusionNames.get(), &e);
}

int removeExclusionNameFromList(VeskOptions& options, const ExclusionName* entry) {
    return removeFromList(options.exclusionNames.get(), entry);
}

int initialiseResetAtimeNameList(VeskOptions& options) {
    options.resetAtimeNames.reset(
        initialiseList(compareAtime, duplicateOf<ResetAtimeName>, cleanOf<ResetAtimeName>));
    return options.resetAtimeNames ? 1 : 0;
}
void destroyResetAtimeNameList(VeskOptions& options) {
    options.resetAtimeNames.reset();
}

int addNameToResetAtimeNameList(VeskOptions& options, const char* name, int keep) {
    if (!name || !options.resetAtimeNames) return 0;
    std::string n = withoutTrailingSlash(name);
    options.resetAtimeNamesGiven = true;
    bool pattern = options.expandWildcards && hasWildcard(n);
    ResetAtimeKind kind = pattern ? (keep ? ATIME_KEEP_PATTERN : ATIME_RESTORE_PATTERN)
                                  : (keep ? ATIME_KEEP_EXACT : ATIME_RESTORE_EXACT);
    // The same text must not ask for both actions. Adding "/a" to restore and then to keep removes
    // the restore entry first, so the latest request holds; the result is ignored because there is
    // often nothing to remove.
    ResetAtimeKind opposite = pattern ? (keep ? ATIME_RESTORE_PATTERN : ATIME_KEEP_PATTERN)
                                      : (keep ? ATIME_RESTORE_EXACT : ATIME_KEEP_EXACT);
    ResetAtimeName old{opposite, n};
    removeFromList(options.resetAtimeNames.get(), &old);
    ResetAtimeName e{kind, n};
    return addToList(options.resetAtimeNames.get(), &e);
}

int removeResetAtimeNameFromList(VeskOptions& options, const ResetAtimeName* entry) {
    // The entry must agree in kind as well as name, as compareAtime tests both.
    return removeFromList(options.resetAtimeNames.get(), entry);
}

int initialiseExclusionList(VeskOptions& options) {
    options.exclusionPaths.reset(newTextList(compareCaseless));
    return options.exclusionPaths ? 1 : 0;
}
void destroyExclusionList(VeskOptions& options) {
    options.exclusionPaths.reset();
}
int addExclusionToList(VeskOptions& options, const char* path) {
    // A null path returns 0 without reaching the list, whose comparison reads both items as
    // strings.
    return path ? addToList(options.exclusionPaths.get(), path) : 0;
}
int removeExclusionFromList(VeskOptions& options, const char* path) {
    return path ? removeFromList(options.exclusionPaths.get(), path) : 0;
}

}  // namespace scanner
