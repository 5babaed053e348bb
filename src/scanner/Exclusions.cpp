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
int compareCaseless(const void* a, const void* b) {
    return VENG_stricmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 0 : 1;
}
bool hasWildcard(const std::string& s) {
    return s.find_first_of("?*") != std::string::npos;
}

std::string withoutTrailingSlash(const char* name) {
    std::string s = name;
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

bool addIds(BacktrackSet& set, const char* path) {
    FileId id;
    return fileIdOf(path, id) && backtrackInsert(&set.list, id.device, id.inode) != AVL_FAILED;
}

bool patternMatches(const std::string& pattern, const char* path) {
    return matchWildcard(path, pattern.c_str()) ||
           matchWildcard(getFileNamePtr(path), pattern.c_str());
}

}  // namespace

int zelmorManipulateExclusions(VeskInfo* ctx) {
    if (!ctx) return 1;
    if (ctx->options.skipSpecial)
        for (int i = 0; defaultSpecialList[i][0]; ++i)
            addIds(ctx->specialIds, defaultSpecialList[i]);
    if (ctx->exclusionNames) {
        std::vector<ExclusionName> moved;
        for (S32 i = 0; i < howManyInList(ctx->exclusionNames.get()); ++i) {
            auto* n = static_cast<ExclusionName*>(getNthItemInList(ctx->exclusionNames.get(), i));
            if (n->kind == EXCLUDE_EXACT && addIds(ctx->excludedIds, n->name.c_str()))
                moved.push_back(*n);
        }
        for (const ExclusionName& n : moved) removeFromList(ctx->exclusionNames.get(), &n);
    }
    if (ctx->resetAtimeNames) {
        std::vector<ResetAtimeName> moved;
        for (S32 i = 0; i < howManyInList(ctx->resetAtimeNames.get()); ++i) {
            auto* n = static_cast<ResetAtimeName*>(getNthItemInList(ctx->resetAtimeNames.get(), i));
            if (n->kind == ATIME_RESTORE_EXACT && addIds(ctx->resetAtimeIds, n->name.c_str()))
                moved.push_back(*n);
            else if (n->kind == ATIME_KEEP_EXACT && addIds(ctx->keepAtimeIds, n->name.c_str()))
                moved.push_back(*n);
        }
        for (const ResetAtimeName& n : moved) removeFromList(ctx->resetAtimeNames.get(), &n);
    }
    return 1;
}

int zelmorManipulateAreasOne(VeskInfo*) {
    return 1;
}
int zelmorManipulateAreasTwo(VeskInfo*) {
    return 1;
}

// The walker's record of the file it is scanning spares a look-up per file.
static bool idsContain(const FileScan& file, BacktrackSet& set, const char* path) {
    if (!file.knownPath.empty() && file.knownPath == path)
        return idsContain(set, FileId{file.knownDevice, file.knownInode});
    return idsContain(set, path);
}

int isThisSpecial(VeskInfo* ctx, const char* path) {
    if (!ctx || !path || !ctx->options.skipSpecial) return 0;
    if (idsContain(ctx->file, ctx->specialIds, path)) return 1;
    for (int i = 0; defaultSpecialList[i][0]; ++i)
        if (strcmp(path, defaultSpecialList[i]) == 0) return 1;
    return ctx->exclusionPaths && isInList(ctx->exclusionPaths.get(), path) ? 1 : 0;
}

int isThisExcluded(VeskInfo* ctx, const char* path) {
    if (!ctx || !path || !ctx->exclusionsGiven) return 0;
    if (idsContain(ctx->file, ctx->excludedIds, path)) return 1;
    for (S32 i = 0; i < howManyInList(ctx->exclusionNames.get()); ++i) {
        auto* n = static_cast<ExclusionName*>(getNthItemInList(ctx->exclusionNames.get(), i));
        if (n->kind == EXCLUDE_EXACT ? n->name == path : patternMatches(n->name, path)) return 1;
    }
    return 0;
}

int isThisExcludedFS(VeskInfo*, const char*) {
    return 0;
}

int getThisResetAtimeAction(VeskInfo* ctx, const char* path, int defaultAction) {
    if (!ctx || !path || !ctx->resetAtimeNamesGiven) return defaultAction;
    // One look at the file for both sets: with names given, the walker asks this of
    // every file and directory it meets.
    FileId id;
    if (fileIdOf(path, id)) {
        if (idsContain(ctx->resetAtimeIds, id)) return kAtimeRestore;
        if (idsContain(ctx->keepAtimeIds, id)) return kAtimeKeep;
    }
    for (S32 i = 0; i < howManyInList(ctx->resetAtimeNames.get()); ++i) {
        auto* n = static_cast<ResetAtimeName*>(getNthItemInList(ctx->resetAtimeNames.get(), i));
        bool exact = n->kind == ATIME_RESTORE_EXACT || n->kind == ATIME_KEEP_EXACT;
        if (exact ? n->name == path : patternMatches(n->name, path))
            return n->kind == ATIME_RESTORE_EXACT || n->kind == ATIME_RESTORE_PATTERN
                       ? kAtimeRestore
                       : kAtimeKeep;
    }
    return defaultAction;
}

int initialiseUserExclusionNameList(VeskInfo* ctx) {
    if (!ctx) return 0;
    ctx->exclusionNames.reset(
        initialiseList(compareExclusion, duplicateOf<ExclusionName>, cleanOf<ExclusionName>));
    return ctx->exclusionNames ? 1 : 0;
}
void destroyUserExclusionNameList(VeskInfo* ctx) {
    if (ctx) ctx->exclusionNames.reset();
}

int addNameToExclusionNameList(VeskInfo* ctx, const char* name) {
    if (!ctx || !name || !ctx->exclusionNames) return 0;
    ExclusionName e{EXCLUDE_EXACT, withoutTrailingSlash(name)};
    ctx->exclusionsGiven = true;
    if (ctx->options.expandWildcards && hasWildcard(e.name)) e.kind = EXCLUDE_PATTERN;
    return addToList(ctx->exclusionNames.get(), &e);
}

int removeExclusionNameFromList(VeskInfo* ctx, const ExclusionName* entry) {
    return ctx ? removeFromList(ctx->exclusionNames.get(), entry) : 0;
}

int initialiseResetAtimeNameList(VeskInfo* ctx) {
    if (!ctx) return 0;
    ctx->resetAtimeNames.reset(
        initialiseList(compareAtime, duplicateOf<ResetAtimeName>, cleanOf<ResetAtimeName>));
    return ctx->resetAtimeNames ? 1 : 0;
}
void destroyResetAtimeNameList(VeskInfo* ctx) {
    if (ctx) ctx->resetAtimeNames.reset();
}

int addNameToResetAtimeNameList(VeskInfo* ctx, const char* name, int keep) {
    if (!ctx || !name || !ctx->resetAtimeNames) return 0;
    std::string n = withoutTrailingSlash(name);
    ctx->resetAtimeNamesGiven = true;
    bool pattern = ctx->options.expandWildcards && hasWildcard(n);
    U32 kind = pattern ? (keep ? ATIME_KEEP_PATTERN : ATIME_RESTORE_PATTERN)
                       : (keep ? ATIME_KEEP_EXACT : ATIME_RESTORE_EXACT);
    U32 opposite = pattern ? (keep ? ATIME_RESTORE_PATTERN : ATIME_KEEP_PATTERN)
                           : (keep ? ATIME_RESTORE_EXACT : ATIME_KEEP_EXACT);
    ResetAtimeName old{opposite, n};
    removeFromList(ctx->resetAtimeNames.get(), &old);
    ResetAtimeName e{kind, n};
    return addToList(ctx->resetAtimeNames.get(), &e);
}

int removeResetAtimeNameFromList(VeskInfo* ctx, const ResetAtimeName* entry) {
    return ctx ? removeFromList(ctx->resetAtimeNames.get(), entry) : 0;
}

int initialiseExclusionList(VeskInfo* ctx) {
    if (!ctx) return 0;
    ctx->exclusionPaths.reset(newTextList(compareCaseless));
    return ctx->exclusionPaths ? 1 : 0;
}
void destroyExclusionList(VeskInfo* ctx) {
    if (ctx) ctx->exclusionPaths.reset();
}
int addExclusionToList(VeskInfo* ctx, const char* path) {
    return ctx && path ? addToList(ctx->exclusionPaths.get(), path) : 0;
}
int removeExclusionFromList(VeskInfo* ctx, const char* path) {
    return ctx && path ? removeFromList(ctx->exclusionPaths.get(), path) : 0;
}

}  // namespace scanner
