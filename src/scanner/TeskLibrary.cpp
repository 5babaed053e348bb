/*
 * Loads the engine library and looks up its exports, all or nothing: a caller gets an object back
 * even when loading fails, then with a null handle and the reason in its error text. The
 * destructor unloads the library, so the object must outlive every use of its function pointers.
 */
#include "scanner/TeskLibrary.h"

#include <dlfcn.h>

#include "foundation/core/Paths.h"

namespace scanner {

TeskLibrary::~TeskLibrary() {
    if (handle) dlclose(handle);
}

std::unique_ptr<TeskLibrary> loadTeskLibrary(const std::string& path) {
    auto lib = std::make_unique<TeskLibrary>();
    lib->path =
        path.empty() ? foundation::paths::get(foundation::paths::Location::EngineLibrary) : path;
    const std::string& where = lib->path;
    // RTLD_NOW makes an unresolved function fail here, not at a later call.
    lib->handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
        const char* e = dlerror();
        lib->error = e ? e : where;
        return lib;
    }
    auto sym = [&](const char* name) {
        void* s = dlsym(lib->handle, name);
        // Keeps the first missing name; later ones do not overwrite it.
        if (!s && lib->error.empty()) lib->error = std::string("missing export ") + name;
        return s;
    };
    lib->getClassObject = reinterpret_cast<DllGetClassObjectFn>(sym("DllGetClassObject"));
    lib->getVersionFromDataFile = reinterpret_cast<int (*)(const char*, ZelmorProductVersion*)>(
        sym("getVersionFromDataFile"));
    lib->createVessainer = reinterpret_cast<decltype(&::CreateVessainer)>(sym("CreateVessainer"));
    lib->createVessainExtList =
        reinterpret_cast<decltype(&::CreateVessainExtList)>(sym("CreateVessainExtList"));
    lib->createVessainArchList =
        reinterpret_cast<decltype(&::CreateVessainArchList)>(sym("CreateVessainArchList"));
    if (!lib->error.empty()) {
        dlclose(lib->handle);
        // Cleared so that the destructor does not close the library again.
        lib->handle = nullptr;
    }
    return lib;
}

}  // namespace scanner
