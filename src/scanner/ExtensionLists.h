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
// The lists are read from the virus data the context found (or the built-in
// ones) into its options.
int initialiseExtensionLists(VeskInfo* ctx);
void destroyExtensionLists(VeskOptions& options);
int addExtensionToExecutableList(VeskOptions& options, const char* ext);
int removeExtensionFromExecutableList(VeskOptions& options, const char* ext);
int addExtensionToArchiveList(VeskOptions& options, const char* ext);
int removeExtensionFromArchiveList(VeskOptions& options, const char* ext);
int addTESKExtensionToList(VeskOptions& options, const char* option);
int removeTESKExtensionFromList(VeskOptions& options, const char* option);
int printExtensionList(const VeskOptions& options);

int initialiseArchiveList(VeskOptions& options);
void destroyArchiveList(VeskOptions& options);
int addArchiveTypeToList(VeskOptions& options, const char* option, const char* word, U32 count,
                         const char* const* extensions);
int processArchiveOption(VeskInfo* ctx, const char* argument, HRESULT* result, HRESULT* warning);
void printArchiveInfo(VeskInfo* ctx);

}  // namespace scanner
