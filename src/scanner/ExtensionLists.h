// Which files to scan: the executable extensions, the archive types and their
// options, and the extensions that follow each archive type.
#pragma once

#include <string>
#include <vector>

#include "scanner/VeskInfo.h"

namespace scanner {

struct ArchiveType {
    std::string option;  // engine option name
    std::string word;    // command-line word
    std::vector<std::string> extensions;
};

extern const char* const defaultExtensionList[];

int zelmorManipulateExtensions(VeskInfo* ctx);

// Extension comparison: case-insensitive, "?" in the list entry matches any one character.
int cmpExtensions(const char* extension, const char* entry);
int initialiseExtensionLists(VeskInfo* ctx);
void destroyExtensionLists(VeskInfo* ctx);
int addExtensionToExecutableList(VeskInfo* ctx, const char* ext);
int removeExtensionFromExecutableList(VeskInfo* ctx, const char* ext);
int addExtensionToArchiveList(VeskInfo* ctx, const char* ext);
int removeExtensionFromArchiveList(VeskInfo* ctx, const char* ext);
int addTESKExtensionToList(VeskInfo* ctx, const char* option);
int removeTESKExtensionFromList(VeskInfo* ctx, const char* option);
int printExtensionList(VeskInfo* ctx);

int initialiseArchiveList(VeskInfo* ctx);
void destroyArchiveList(VeskInfo* ctx);
int addArchiveTypeToList(VeskInfo* ctx, const char* option, const char* word, U32 count,
                         const char* const* extensions);
int processArchiveOption(VeskInfo* ctx, const char* argument, HRESULT* result, HRESULT* warning);
void printArchiveInfo(VeskInfo* ctx);

}  // namespace scanner
