// The notify object the engine calls during a scan, and the yes/no/all prompt.
#pragma once

#include <string>

#include "scanner/Messages.h"
#include "scanner/VeskInfo.h"

namespace scanner {

HRESULT registerNotification(VeskInfo* ctx);
// A prompt's answer; "All" answers yes and clears the confirm flag.
enum Answer : int { kAnswerNo = 0, kAnswerYes = 2 };
Answer askUserYNAQuestion(const VeskOptions& options, MessageId index, const char* name,
                          bool* flag);
// The location as shown while a link is followed.
std::string shownLocation(const FileScan& file, const std::string& location);
// The part of the decision about an object that needs no file-system call.
bool passesNameTest(const VeskOptions& options, const FileScan& file, const char* path,
                    const char* shown);
std::string readText(void* object, HRESULT (*get)(void*, U32, TCHAR*, U32*), bool* ok);

}  // namespace scanner
