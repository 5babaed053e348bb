// The worker's side of every bin command: the bin location rules, open, create,
// close, save with its size rule, the purge rule, the item listing and delete bin.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/TraceLog.h"
#include "quarantine/cellarn/BinLocation.h"
#include "quarantine/cellarn/CellarnWorker.h"
#include "quarantine/cellarn/RecycleBin.h"

namespace {

// Carries out one request at a time against a store object, with cellarnRunCommand as the entry
// and the functions above it as the single commands. Commands on items need an open bin and run
// between an exclusive lock and an unlock that commits on success and rolls back on failure. Open,
// create, close and delete run outside that bracket because they set or clear o->bin and o->open,
// the state the others depend on. The work on rows and containers is left to storeFile,
// restoreFile, removeFileFromBin and listFiles.
constexpr const char* kDefaultBinName = "kldb";

// Null asks for the default, an empty string keeps what the object already has (or the default if
// it has nothing), and other text replaces it. Location "" with name "b2" thus stays in the same
// directory and switches the bin.
KLRESULT setBinLocation(CICellarn* o, const char* location, const char* name) {
    if (!location || (!*location && !o->binLocation)) {
        TCHAR buffer[kBinLocationBufferSize];
        if (ZELMOR_FAILED(TESKplatEnsureDefaultBinLocation(buffer, sizeof buffer)))
            return KL_E_BIN_DIRECTORY;
        o->binLocation = buffer;
    } else if (*location) {
        o->binLocation = location;
    }
    if (!name || (!*name && !o->binName))
        o->binName = kDefaultBinName;
    else if (*name)
        o->binName = name;
    return KL_OK;
}

// The key a bin is opened or created with. A host that cannot read the key setting
// is told why on its standard error: the result code alone cannot say it.
KLRESULT ensureKey(CICellarn* o) {
    if (o->key) return KL_OK;
    // keyCleared is set when KLPassword was given an empty value. Opening is then refused instead
    // of falling back to a generated key.
    if (o->keyCleared) return KL_E_INVALIDARG;
    std::string error;
    o->key = cellarn::generateKey(error);
    if (o->key) return KL_OK;
    fprintf(stderr, "cellarn: cannot open the bin: the store key setting is unusable: %s\n",
            error.c_str());
    if (KORLogLevel >= 1) KORLog(1, "Cellarn: store key setting unusable: %s", error.c_str());
    return KL_E_OPEN;
}

KLRESULT openOrCreate(CICellarn* o, const char* location, const char* name, bool create) {
    if (o->open) return KL_E_BIN_OPEN;
    KLRESULT r = setBinLocation(o, location, name);
    if (r == KL_OK) r = ensureKey(o);
    if (r != KL_OK) {
        // A failed create forgets location and name, so that a later call with empty strings
        // starts from the defaults; a failed open keeps them.
        if (create) o->binLocation.reset(), o->binName.reset();
        return r;
    }
    RecycleBin* bin = nullptr;
    if ((r = newRecycleBin(&bin, o->binLocation->c_str(), o->binName->c_str())) != KL_OK) return r;
    RegisterEngineObject(o);
    r = create ? createRecycleBin(bin, o->key->data(), o->key->size())
               : openRecycleBin(bin, o->key->data(), o->key->size());
    // A bin carries its own copy of the item limit, so the configured value is handed over before
    // the bin is put to use.
    if (r == KL_OK) r = setMaxFileSize(bin, o->maxItemSize);
    if (r == KL_OK) {
        // The object takes the bin only after every step has worked, so o->open implies a usable
        // o->bin.
        o->bin = bin;
        o->open = 1;
        return KL_OK;
    }
    releaseRecycleBin(bin);
    UnregisterEngineObject(o);
    if (create) o->binLocation.reset(), o->binName.reset();
    return r;
}

KLRESULT closeBin(CICellarn* o) {
    // Closing twice is harmless: a closed object answers KL_OK.
    if (!o->open) return KL_OK;
    closeRecycleBin(o->bin);
    o->open = 0;
    UnregisterEngineObject(o);
    releaseRecycleBin(o->bin);
    o->bin = nullptr;
    return KL_OK;
}

// Gathers ids only. purgeBin starts removing once the listing is over, so no row is deleted under
// a running query.
KLRESULT collectId(void* ctx, const char*, const char*, const char*, S64, S64 id, const U8*) {
    static_cast<std::vector<S64>*>(ctx)->push_back(id);
    return KL_OK;
}

KLRESULT purgeBin(CICellarn* o) {
    if (!o->open) return KL_E_DB_NOT_OPEN;
    U64 total = 0;
    KLRESULT r = getTotalBinSize(o->bin, &total);
    if (r != KL_OK) return r;
    // The cast widens the product to 64 bits: 50 percent of 4000000000 passes through 200000000000
    // before the division gives 2000000000.
    const U64 target = static_cast<U64>(o->purgeTgtPercent) * o->maxBinSize / 100;
    std::vector<S64> ids;
    const RecycleBinFilter all{};
    if ((r = listFiles(o->bin, &all, collectId, &ids)) != KL_OK) return r;
    // Stops only when the total is below the target. With target 750 and total 900, freeing 100
    // and then 50 leaves 750, and one more item still goes. A target of 0 empties the bin.
    for (size_t next = 0; total >= target; ++next) {
        // Running out of items is a normal end, not an error.
        if (next == ids.size()) return KL_OK;
        S64 freed = 0;
        if ((r = removeFileFromBin(o->bin, ids[next], &freed)) != KL_OK) return r;
        // An item whose container is still shared frees 0 and the loop moves on. The subtraction
        // is capped at total, since an unsigned value would otherwise wrap to a huge number.
        total -= static_cast<U64>(freed) < total ? static_cast<U64>(freed) : total;
    }
    return KL_OK;
}

KLRESULT saveFile(CICellarn* o, const CellarnRequest& req) {
    U64 total = 0;
    KLRESULT r = getTotalBinSize(o->bin, &total);
    if (r != KL_OK) return r;
    // Compares what the bin holds before this save; the incoming file is not counted, and a total
    // equal to the limit still passes.
    if (o->maxBinSize < total) {
        if (!o->autoPurge) return KL_E_BIN_FULL;
        // The purge shares the save's transaction, so if storing fails afterwards, the purged
        // items come back with the rollback.
        if ((r = purgeBin(o)) != KL_OK) return r;
    }
    if (!req.threatName) return KL_E_INVALIDARG;
    return storeFile(o->bin, req.directory, req.fileName, req.fd, req.threatName, req.savedTime,
                     req.recordIdOut, nullptr);
}

// A null list means the caller wants only the number of items; addItem then builds no objects.
struct ItemList {
    genericListHead* list = nullptr;
    U32 count = 0;
};

KLRESULT addItem(void* ctx, const char* directory, const char* name, const char* threat, S64 saved,
                 S64 id, const U8* sha) {
    auto* items = static_cast<ItemList*>(ctx);
    if (!items->list) {
        ++items->count;
        return KL_OK;
    }
    CISafeItem* item = new_CISafeItem(id, directory, name, threat, saved, sha);
    if (!item) return KL_E_OUTOFMEMORY;
    // This temporary reference keeps the item alive across the append and is dropped whether or
    // not that worked, so a failed append leaves no reference held here.
    AddRef_Common(&item->item);
    RegisterCoreObject(item);
    HRESULT appended =
        genericListHead_AppendItem(items->list, reinterpret_cast<IVeskUnknown2*>(&item->item));
    Release_Common(&item->item);
    if (ZELMOR_FAILED(appended)) return KL_E_OUTOFMEMORY;
    ++items->count;
    return KL_OK;
}

// A bound of 0 or -1 at either end is exempt from the order check: 10 to 0 passes, 5 to 5 passes,
// 10 to 5 is refused.
bool acceptedRange(S64 from, S64 to) {
    return from == 0 || from == -1 || to == 0 || to == -1 || to >= from;
}

KLRESULT listItems(CICellarn* o, const CellarnRequest& req) {
    if (!req.out && !req.count) return KL_E_INVALIDARG;
    // The interface id matters only when a list is wanted; a pure count ignores it.
    if (req.out && !IsEqualGUID(req.iid, &ZELMOR_IID_ENUM_SAFEITEM)) return KL_E_NOINTERFACE;
    if (!acceptedRange(req.from, req.to) || req.flag != 1) return KL_E_INVALIDARG;
    if (req.out) *req.out = nullptr;
    if (req.count) *req.count = 0;
    ItemList items;
    if (req.out) {
        items.list = new_genericListHead();
        if (!items.list) return KL_E_OUTOFMEMORY;
        // This reference is the caller's: it goes out with *req.out on success and is released
        // here on failure, with the outputs left null and 0.
        genericListHead_AddRef(items.list);
    }
    const RecycleBinFilter filter{req.threatName, req.directory, req.fileName, req.from, req.to};
    // Unlike a silent partial list, a listing that fails is reported as failed.
    KLRESULT r = listFiles(o->bin, &filter, addItem, &items);
    if (r != KL_OK) {
        if (items.list) genericListHead_Release(items.list);
        return r;
    }
    if (req.out) *req.out = items.list;
    if (req.count) *req.count = items.count;
    return KL_OK;
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The length test comes first, as the difference of the two sizes would wrap for a shorter
    // string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

KLRESULT deleteBin(CICellarn* o) {
    RecycleBin* bin = o->bin;
    KLRESULT r = KL_OK;
    // Without an open bin a temporary one is built from the remembered location and name; an
    // object that has neither cannot tell what to delete.
    if (!bin) {
        if (!o->binLocation || !o->binName) return KL_E_DB_REMOVE;
        if ((r = newRecycleBin(&bin, o->binLocation->c_str(), o->binName->c_str())) != KL_OK)
            return r;
    }
    // Reading the database is what tells which containers are this bin's.
    if (!bin->open && ensureKey(o) != KL_OK) {
        r = KL_E_DB_OPEN;
    } else {
        r = removeRecycleBin(bin, o->key ? o->key->data() : nullptr, o->key ? o->key->size() : 0);
    }
    // Whatever the removal returned, the object ends up closed and without a bin.
    releaseRecycleBin(bin);
    if (o->open) UnregisterEngineObject(o);
    o->bin = nullptr;
    o->open = 0;
    // Only a directory with the default ending is removed, and rmdir takes it only when empty, so
    // files of another bin in it keep it in place.
    if (r == KL_OK && endsWith(*o->binLocation, DefaultCellarnDir2))
        ::rmdir(o->binLocation->c_str());
    return r;
}

// Close and delete are left out because they take away the bin that the unlock would need; open
// and create start without one.
bool inTransaction(U32 command) {
    return command == kCmdRestoreItem || command == kCmdDeleteItem || command == kCmdPurgeBin ||
           command == kCmdSaveFile || command == kCmdListItems;
}

}  // namespace

KLRESULT cellarnRunCommand(const CellarnRequest& req) {
    CICellarn* o = req.object;
    if (!o) return KL_E_UNEXPECTED;
    const bool tx = inTransaction(req.command);
    if (tx) {
        if (!o->open || !o->bin) return KL_E_DB_NOT_OPEN;
        // Done before the lock, hence outside the transaction. Nothing is checked here because
        // storeFile copes with an empty reservation by passing a null name to the writer.
        if (req.command == kCmdSaveFile) reserveContainer(o->bin);
        if (exclusiveLockRecycleBin(o->bin) != KL_OK) return KL_E_DB_TRANSACTION;
    }
    KLRESULT r;
    switch (req.command) {
        case kCmdOpenBin:
            r = openOrCreate(o, req.location, req.name, false);
            break;
        case kCmdCreateBin:
            r = openOrCreate(o, req.location, req.name, true);
            break;
        case kCmdRestoreItem:
            r = restoreFile(o->bin, req.recordId, req.removeAfter);
            break;
        case kCmdDeleteItem:
            r = removeFileFromBin(o->bin, req.recordId, nullptr);
            break;
        case kCmdPurgeBin:
            r = purgeBin(o);
            break;
        case kCmdCloseBin:
            r = closeBin(o);
            break;
        case kCmdSaveFile:
            r = saveFile(o, req);
            break;
        case kCmdListItems:
            r = listItems(o, req);
            break;
        case kCmdDeleteBin:
            r = deleteBin(o);
            break;
        default:
            r = KL_E_INVALIDARG;
            break;
    }
    if (tx) {
        // Runs for each outcome once the lock is held, so no branch of the switch may return
        // directly. A failed commit turns success into an error, while an earlier error keeps its
        // own code.
        KLRESULT u = unlockRecycleBin(o->bin, KL_FAILED(r) ? 0 : 1);
        if (r == KL_OK && u != KL_OK) r = u;
    }
    return r;
}
