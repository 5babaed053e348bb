/*
 * Builds the list of things to scan, held in the options' areaList. initialiseAreaList must run
 * first: until then each add function returns 0. The add functions fill a ScanArea on the stack
 * and pass it through addArea to the generic list, which is given compareAreas, duplicateArea and
 * cleanArea to work on its untyped items. shouldWeStop stands apart and tells a running scan
 * whether to end.
 */
#include "scanner/Areas.h"

#include <new>

#include "platform/Find.h"
#include "scanner/GenericList.h"
#include "scanner/Termination.h"
#include "scanner/VeskInfo.h"

namespace scanner {

namespace {

// Makes the heap copy that cleanArea later deletes; the two must stay a matching new and delete.
// The areas passed in by the add functions are locals that end with the call.
void* duplicateArea(const void* a) {
    return new (std::nothrow) ScanArea(*static_cast<const ScanArea*>(a));
}
void cleanArea(void* a) {
    delete static_cast<ScanArea*>(a);
}

int addArea(VeskOptions& options, const ScanArea& area, bool atEnd = true) {
    if (!options.areaList) return 0;
    return addToListEx(options.areaList.get(), &area, atEnd ? 1 : 0);
}

}  // namespace

// Gives equality only, not an order: the result is 0 or 1, so it cannot serve for sorting.
int compareAreas(const void* pa, const void* pb) {
    auto* a = static_cast<const ScanArea*>(pa);
    auto* b = static_cast<const ScanArea*>(pb);
    if (!a && !b) return 0;
    if (!a || !b || a->kind != b->kind) return 1;
    switch (a->kind) {
        case AREA_PATH:
            return a->path == b->path ? 0 : 1;
        case AREA_WILDCARD:
            return a->path == b->path && a->pattern == b->pattern ? 0 : 1;
        case AREA_PHYSICAL_SECTOR:
            return a->a == b->a && a->b == b->b && a->c == b->c && a->path == b->path ? 0 : 1;
        // Field c is left out because the builders of these two kinds always set it to 0.
        case AREA_LOGICAL_SECTOR:
        case AREA_CD_BOOT_SECTOR:
            return a->a == b->a && a->b == b->b && a->path == b->path ? 0 : 1;
        // A registry area carries no data, so any two are equal.
        case AREA_REGISTRY:
            return 0;
        default:
            return 1;
    }
}

int initialiseAreaList(VeskOptions& options) {
    // The reset also drops a list left from an earlier call, with its areas.
    options.areaList.reset(initialiseList(compareAreas, duplicateArea, cleanArea));
    return options.areaList ? 1 : 0;
}

void destroyAreaList(VeskOptions& options) {
    options.areaList.reset();
}

int addFileToAreaList(VeskOptions& options, const char* path) {
    if (!path) return 0;
    char* copy = zelmorNormalisePath(path);
    if (!copy) return 0;
    std::string p = copy;
    free(copy);
    ScanArea area;
    size_t slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (options.expandWildcards && last.find_first_of("?*") != std::string::npos) {
        area.kind = AREA_WILDCARD;
        area.path = slash == std::string::npos ? "." : p.substr(0, slash);
        area.pattern = last;
    } else {
        area.path = p;
    }
    return addArea(options, area);
}

int addPhysicalSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b, U32 c) {
    if (!name) return 0;
    ScanArea area{AREA_PHYSICAL_SECTOR, name, "", a, b, c};
    return addArea(options, area);
}

int addLogicalSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b) {
    if (!name) return 0;
    ScanArea area{AREA_LOGICAL_SECTOR, name, "", a, b, 0};
    return addArea(options, area);
}

int addCDSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b) {
    if (!name) return 0;
    ScanArea area{AREA_CD_BOOT_SECTOR, name, "", a, b, 0};
    return addArea(options, area);
}

int addRegistryToAreaList(VeskOptions& options) {
    ScanArea area{AREA_REGISTRY, "", "", 0, 0, 0};
    // Passing false for atEnd makes this the one area not added at the end of the list.
    return addArea(options, area, false);
}

int shouldWeStop(const ScanRun& run) {
    // A termination reason takes precedence over the engine's last result.
    int reason = zelmorShouldWeStop();
    if (reason != kGoOn) return reason;
    return isUnrecoverable(run.lastEngineResult) ? kStopUnrecoverable : kGoOn;
}

}  // namespace scanner
