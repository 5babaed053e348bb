// Scan areas: what each path argument becomes, kept once each, in order.
#pragma once

#include <string>

#include "scanner/VeskInfo.h"

namespace scanner {

enum AreaKind : U32 {
    AREA_PATH = 0,
    AREA_WILDCARD = 1,
    AREA_PHYSICAL_SECTOR = 2,
    AREA_LOGICAL_SECTOR = 3,
    AREA_CD_BOOT_SECTOR = 4,
    AREA_REGISTRY = 5,
};

struct ScanArea {
    U32 kind = AREA_PATH;
    std::string path;     // the path, the directory, or the device name
    std::string pattern;  // kind 1: the last component as given
    U32 a = 0, b = 0, c = 0;
};

int initialiseAreaList(VeskInfo* ctx);
void destroyAreaList(VeskInfo* ctx);
int addFileToAreaList(VeskInfo* ctx, const char* path);
int addPhysicalSectorToAreaList(VeskInfo* ctx, const char* name, U32 a, U32 b, U32 c);
int addLogicalSectorToAreaList(VeskInfo* ctx, const char* name, U32 a, U32 b);
int addCDSectorToAreaList(VeskInfo* ctx, const char* name, U32 a, U32 b);
int addRegistryToAreaList(VeskInfo* ctx);
// 0 when equal (the list's comparison).
int compareAreas(const void* a, const void* b);

// The termination reason, or 5 after an unrecoverable engine result.
int shouldWeStop(const ScanRun& run);

}  // namespace scanner
