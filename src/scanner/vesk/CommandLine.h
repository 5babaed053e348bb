// The option loop: arguments from the command line and from argument files
// become scan areas, exclusion names or options.
#pragma once

#include <cstdio>

#include "scanner/VeskInfo.h"

namespace scanner {

// 1 an argument, -1 too long, 0 end of file.
int getArgFromFile(char* buffer, int size, FILE* file, int plain);
struct OptionLoopState {
    bool liveLookupsRequested = false;
    bool optionWarning = false;
    HRESULT initialisationStatus = 0;
    bool dataOutOfDate = false;
};
// The option loop and the checks after it. 1: go on to scan; 0: the run ends.
int runOptionLoop(VeskInfo* ctx, int argc, char** argv, OptionLoopState& state);

}  // namespace scanner
