// The one worker thread that runs all bin work of the process, shared by every full
// store object. Callers post one command at a time into the request block and wait
// until the worker has done it.
#pragma once

#include "platform/Threads.h"
#include "quarantine/CellarnCodes.h"
#include "quarantine/cellarn/CellarnObjects.h"

enum CellarnCommand : U32 {
    kCmdNone = 0,
    kCmdOpenBin = 1,
    kCmdCreateBin = 2,
    kCmdRestoreItem = 3,
    kCmdDeleteItem = 4,
    kCmdPurgeBin = 5,
    kCmdCloseBin = 6,
    kCmdSaveFile = 7,
    kCmdListItems = 8,
    kCmdDeleteBin = 9,
    kCmdExit = 10,
};

struct CellarnThreadData {
    TESKplatMutex mutex;
    TESKplatEvent request;
    TESKplatEvent done;
    U32 command;
    KLRESULT result;
    CICellarn* object;
    // Arguments
    const char* location;
    const char* name;
    const char* directory;
    const char* fileName;
    const char* threatName;
    S64 savedTime;
    S64* recordIdOut;
    S64 recordId;
    U32 removeAfter;
    S64 from;
    S64 to;
    U32 flag;
    REFIID iid;
    void** out;
    U32* count;
    int fd;
};

// Takes the worker spin lock and starts the worker for the first full object;
// false when it could not be started.
bool cellarnWorkerAttach();
// Counts one full object less; the last one stops the worker.
void cellarnWorkerDetach();

// Posts the arguments in `args` (object, command and argument slots) and waits for
// the worker; the internal result, or KL_E_REQUEST_FAILED.
KLRESULT cellarnRequest(const CellarnThreadData& args);

// Runs one command on the worker (CellarnCommands.cpp).
KLRESULT cellarnRunCommand(CellarnThreadData& req);
