// The file-system walker: areas, directories entered, files handed to the engine.
#pragma once

#include <string>

#include "platform/Find.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/VeskInfo.h"

namespace scanner {

int veskArea(VeskInfo* ctx, const ScanArea* area, prioList* list, int top, FindData* record);
// An area's path, found by name as given; everything below it is reached from held
// folders, never by its path again. `record` is not used: the walk keeps its own.
int veskFileTypeArea(VeskInfo* ctx, const char* path, prioList* list, int top, FindData* record,
                     const char* pattern, int action);
// The engine's name for a location of the current file, turned into the path it
// stands for.
std::string scannedLocation(const FileScan& file, const std::string& location);
// A location that names a folder held for the clean-up pass, as its path.
std::string heldFolderLocation(const ScanRun& run, const std::string& location);

}  // namespace scanner
