// The one worker thread that runs all bin work of the process, shared by every full
// store object. Callers hand one request at a time to the worker and wait until it
// has been run.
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

// One command and its arguments, handed to the worker whole. Unused slots keep
// their defaults.
struct CellarnRequest {
    U32 command = kCmdNone;
    CICellarn* object = nullptr;
    const char* location = nullptr;
    const char* name = nullptr;
    const char* directory = nullptr;
    const char* fileName = nullptr;
    const char* threatName = nullptr;
    S64 savedTime = 0;
    S64* recordIdOut = nullptr;
    S64 recordId = 0;
    U32 removeAfter = 0;
    S64 from = 0;
    S64 to = 0;
    U32 flag = 0;
    REFIID iid = nullptr;
    void** out = nullptr;
    U32* count = nullptr;
    int fd = -1;  // the source of a save, owned by the caller
};

// Counts one full object more and starts the worker for the first; false when it
// could not be started.
bool cellarnWorkerAttach();
// Counts one full object less; the last one stops the worker.
void cellarnWorkerDetach();

// Hands `args` to the worker and waits until it has run them; the internal result.
// Callers from several threads are served one after the other.
KLRESULT cellarnRequest(const CellarnRequest& args);

// Runs one command on the worker (CellarnCommands.cpp).
KLRESULT cellarnRunCommand(const CellarnRequest& req);
