// The file-system walker: areas, directories entered, files handed to the engine.
#pragma once

#include <string>

#include "platform/Find.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/VeskInfo.h"

namespace scanner {

int veskArea(VeskInfo* ctx, const ScanArea* area, prioList* list, int top, FindData* record);
int veskFileTypeArea(VeskInfo* ctx, const char* path, prioList* list, int top, FindData* record,
                     const char* pattern, int action);
// The link's text, read with a buffer that grows; false when it cannot be read.
bool zelmorReadLink(const char* path, std::string& out);

}  // namespace scanner
