// The engine library, loaded at run time from the path table's location (or a
// path given by the caller), with the exports the scanner calls.
#pragma once

#include <memory>
#include <string>

#include "tesk/tesk_interface.h"

namespace scanner {

struct TeskLibrary {
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    int (*getVersionFromDataFile)(const char*, ZelmorProductVersion*) = nullptr;
    decltype(&::CreateVessainer) createVessainer = nullptr;
    decltype(&::CreateVessainExtList) createVessainExtList = nullptr;
    decltype(&::CreateVessainArchList) createVessainArchList = nullptr;
    std::string path;   // the file loaded, or tried
    std::string error;  // why loading failed

    TeskLibrary() = default;
    TeskLibrary(const TeskLibrary&) = delete;
    TeskLibrary& operator=(const TeskLibrary&) = delete;
    ~TeskLibrary();
};

// Empty path: the engine library of the path table. Null with no handle when the
// library or one of its exports is missing (`error` says which).
std::unique_ptr<TeskLibrary> loadTeskLibrary(const std::string& path = "");

}  // namespace scanner
