// A small administration tool over the plug-in's interfaces, for the scripting
// module's tests and the demo: the module itself can only save.
//   cellarn_bin_tool create|list|purge|delete LOCATION NAME
//   cellarn_bin_tool restore LOCATION NAME ID
// LOCATION or NAME "-" means the default. Result codes of failures go to stderr.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarantine/cellarn/CellarnApi.h"

namespace {

// Returns null if the interface is refused, because out starts null. A returned pointer carries
// its own reference, to be given back with release().
template <typename T>
T* queryAs(void* from, const GUID& iid) {
    void* out = nullptr;
    static_cast<IVeskUnknown2*>(from)->lpVtbl->QueryInterface(from, &iid, &out);
    return static_cast<T*>(out);
}

void release(void* p) {
    if (p) static_cast<IVeskUnknown2*>(p)->lpVtbl->Release(p);
}

const char* arg(const char* s) {
    return std::strcmp(s, "-") == 0 ? nullptr : s;
}

// Asks twice: a call with size 0 reports the space needed, terminator included, and the second
// fills a buffer of that size. For "a" needed is 2, and pop_back drops the terminator that
// std::string does not want.
std::string text(ISafeItem* item, HRESULT (*ISafeItemVtbl::*getter)(void*, U32, TCHAR*, U32*)) {
    U32 needed = 0;
    (item->lpVtbl->*getter)(item, 0, nullptr, &needed);
    std::string s(needed, '\0');
    (item->lpVtbl->*getter)(item, needed, s.data(), &needed);
    if (!s.empty()) s.pop_back();
    return s;
}

HRESULT listItems(ISafeRestore* r) {
    void* items = nullptr;
    // Zero for both times and null for threat, directory and name mean no filter, so the whole bin
    // is listed.
    HRESULT h = r->lpVtbl->GetItemEnumerator(r, 0, 0, 1, nullptr, nullptr, nullptr,
                                             &ZELMOR_IID_ENUM_SAFEITEM, &items, nullptr);
    if (ZELMOR_FAILED(h)) return h;
    auto* e = static_cast<IEnum*>(items);
    void* p = nullptr;
    // Items are fetched one at a time, each with a reference that the loop gives back. Any result
    // other than ZELMOR_S_OK ends the listing.
    while (e->lpVtbl->Next(e, 1, &p, nullptr) == ZELMOR_S_OK) {
        auto* item = static_cast<ISafeItem*>(p);
        S64 id = 0, saved = 0;
        item->lpVtbl->RecordID(item, &id);
        item->lpVtbl->SavedDate(item, &saved);
        printf("%" PRId64 "\t%s\t%s\t%s\t%" PRId64 "\n", id,
               text(item, &ISafeItemVtbl::Location).c_str(),
               text(item, &ISafeItemVtbl::Name).c_str(),
               text(item, &ISafeItemVtbl::ThreatName).c_str(), saved);
        release(item);
    }
    release(e);
    return ZELMOR_S_OK;
}

// Creating comes before the open, as there is no bin to open yet; the other commands need an open
// bin. An unknown command therefore fails with ZELMOR_E_INVALIDARG only after the bin was opened,
// and so does restore without an id.
HRESULT run(const std::string& command, ISafeAdmin* admin, const char* location, const char* name,
            const char* id) {
    if (command == "create") return admin->lpVtbl->CreateBin(admin, location, name);
    HRESULT h = admin->lpVtbl->OpenBin(admin, location, name);
    if (ZELMOR_FAILED(h)) return h;
    if (command == "delete") return admin->lpVtbl->DeleteBin(admin);
    if (command == "purge") {
        // Everything goes: the bin may hold nothing.
        auto* config = queryAs<ICellarnConfig>(admin, ZELMOR_IID_CONFIG);
        // The option is set through another interface of the same store object, so the PurgeBin
        // call on admin below works with a target of 0 percent.
        h = config->lpVtbl->SetConfigValue(config, "KLPurgeTgtPercent", ZELMOR_TYPE_U32, "0");
        release(config);
        return ZELMOR_FAILED(h) ? h : admin->lpVtbl->PurgeBin(admin);
    }
    auto* restore = queryAs<ISafeRestore>(admin, ZELMOR_IID_SAFERESTORE);
    if (command == "list")
        h = listItems(restore);
    else if (command == "restore" && id)
        h = restore->lpVtbl->RestoreItem(restore, 0, std::strtoll(id, nullptr, 10), 0);
    else
        h = ZELMOR_E_INVALIDARG;
    release(restore);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    // The id is optional here, since only restore needs it. The exit code is 2 for wrong usage, 1
    // for a failure in the store and 0 for success.
    if (argc < 4) {
        fprintf(stderr, "usage: %s create|list|purge|delete|restore LOCATION NAME [ID]\n", argv[0]);
        return 2;
    }
    void* factory = nullptr;
    void* store = nullptr;
    HRESULT h = DllGetClassObject(&ZELMOR_CLSID_CELLARN, &IID_IClassFactory, &factory);
    if (ZELMOR_SUCCEEDED(h)) {
        auto* f = static_cast<IVeskClassFactory2*>(factory);
        h = f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_SAFEADMIN, &store);
        release(f);
    }
    if (ZELMOR_SUCCEEDED(h))
        h = run(argv[1], static_cast<ISafeAdmin*>(store), arg(argv[2]), arg(argv[3]),
                argc > 4 ? argv[4] : nullptr);
    // release() ignores null, so this one line also serves the case where no store object was
    // made.
    release(store);
    if (ZELMOR_FAILED(h)) {
        fprintf(stderr, "%s %s: failed with 0x%08X\n", argv[0], argv[1], static_cast<unsigned>(h));
        return 1;
    }
    return 0;
}
