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
    AreaKind kind = AREA_PATH;
    std::string path;     // the path, the directory, or the device name
    std::string pattern;  // kind 1: the last component as given
    U32 a = 0, b = 0, c = 0;
};

// The areas live in the options' areaList.
int initialiseAreaList(VeskOptions& options);
void destroyAreaList(VeskOptions& options);
int addFileToAreaList(VeskOptions& options, const char* path);
int addPhysicalSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b, U32 c);
int addLogicalSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b);
int addCDSectorToAreaList(VeskOptions& options, const char* name, U32 a, U32 b);
int addRegistryToAreaList(VeskOptions& options);
// 0 when equal (the list's comparison).
int compareAreas(const void* a, const void* b);

// The termination reason, or 5 after an unrecoverable engine result.
int shouldWeStop(const ScanRun& run);

}  // namespace scanner
