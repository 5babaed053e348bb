// The entry point, the class factory, the store objects' life and the base
// operations shared by every interface part of store and item objects.
#include "quarantine/cellarn/CellarnObjects.h"

#include <cstdlib>
#include <new>

#include "platform/TraceLog.h"
#include "quarantine/cellarn/CellarnWorker.h"
#include "quarantine/cellarn/RecycleBin.h"

namespace {

// Hands out the plug-in's class factories, builds the store objects and runs the reference
// counting behind their interfaces. DllGetClassObject makes a factory, whose CreateInstance builds
// a full store or a save-only object that wraps one. Callers hold pointers to parts embedded in
// the object; each part leads back to its object, whose tag tells the shared base operations what
// it is. A reference counts on its part and on the object, and the release that brings the
// object's count to zero destroys it.
struct CITeskDirectClassFactory {
    const IVeskClassFactory2Vtbl* lpVtbl;
    // Holds IID_IClassFactory; asFactory compares it before the record is used as a factory.
    GUID tag;
    volatile S32 count;
    // The class asked for at creation; CreateInstance picks the kind of object from it.
    GUID clsid;
};

HRESULT CITeskDirectClassFactory_Release(void* self);
HRESULT CITeskDirectClassFactory_CreateInstance(void* self, void* outer, REFIID iid, void** out);
// A host may lock the factory in memory; the plug-in stays loaded anyway.
HRESULT CITeskDirectClassFactory_LockServer(void*, S32) {
    return ZELMOR_S_OK;
}

const IVeskClassFactory2Vtbl CITeskDirectClassFactoryVtbl_Instance = {
    genericQueryInterface,
    genericAddRef,
    CITeskDirectClassFactory_Release,
    CITeskDirectClassFactory_CreateInstance,
    CITeskDirectClassFactory_LockServer,
};

// A null pointer or a different tag gives null. The tag is read through the pointer, so the
// argument must be null or point to readable memory.
CITeskDirectClassFactory* asFactory(void* p) {
    auto* f = static_cast<CITeskDirectClassFactory*>(p);
    return f && IsEqualGUID(&f->tag, &IID_IClassFactory) ? f : nullptr;
}

// Wider than what CreateInstance can build: three of these classes get a factory whose
// CreateInstance answers ZELMOR_E_NOINTERFACE.
bool isAcceptedClass(REFCLSID c) {
    return IsEqualGUID(c, &ZELMOR_CLSID_CELLARN) || IsEqualGUID(c, &ZELMOR_CLSID_CELLARN_SAVE) ||
           IsEqualGUID(c, &ZELMOR_CLSID_VIRUS_DATA_LOADER) ||
           IsEqualGUID(c, &ZELMOR_CLSID_SCANNER) || IsEqualGUID(c, &ZELMOR_CLSID_TESKCLOUD);
}

// The new factory carries one reference, which belongs to the caller. It comes from calloc, so it
// must go back through free, not delete.
CITeskDirectClassFactory* new_CITeskDirectClassFactory(REFCLSID clsid) {
    if (!clsid || !isAcceptedClass(clsid)) return nullptr;
    auto* f = static_cast<CITeskDirectClassFactory*>(calloc(1, sizeof(CITeskDirectClassFactory)));
    if (!f) return nullptr;
    f->lpVtbl = &CITeskDirectClassFactoryVtbl_Instance;
    f->tag = IID_IClassFactory;
    f->count = 1;
    f->clsid = *clsid;
    return f;
}

void delete_CITeskDirectClassFactory(CITeskDirectClassFactory* f) {
    if (asFactory(f)) free(f);
}

HRESULT CITeskDirectClassFactory_Release(void* self) {
    CITeskDirectClassFactory* f = asFactory(self);
    if (!f) return ZELMOR_E_INVALIDARG;
    // The result serves as the number of references left, and zero frees the factory; `f` must not
    // be touched after that.
    HRESULT left = genericRelease(f, &IID_IClassFactory);
    if (left == 0) delete_CITeskDirectClassFactory(f);
    return left;
}

bool offersFull(REFIID iid) {
    return IsEqualGUID(iid, &IID_IUnknown) || IsEqualGUID(iid, &ZELMOR_IID_SAFESAVE) ||
           IsEqualGUID(iid, &ZELMOR_IID_SAFERESTORE) || IsEqualGUID(iid, &ZELMOR_IID_SAFEADMIN);
}

bool offersSave(REFIID iid) {
    return IsEqualGUID(iid, &IID_IUnknown) || IsEqualGUID(iid, &ZELMOR_IID_SAFESAVE);
}

// The arguments are checked before `*out` is cleared, so a refusal for a bad argument leaves it as
// it was. The configuration interface cannot be asked for here; it is reached by QueryInterface on
// a full store.
HRESULT CITeskDirectClassFactory_CreateInstance(void* self, void* outer, REFIID iid, void** out) {
    CITeskDirectClassFactory* f = asFactory(self);
    if (!out || !iid || !f) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (outer) return ZELMOR_CLASS_E_NOAGGREGATION;
    const bool save = IsEqualGUID(&f->clsid, &ZELMOR_CLSID_CELLARN_SAVE);
    if (!save && !IsEqualGUID(&f->clsid, &ZELMOR_CLSID_CELLARN)) return ZELMOR_E_NOINTERFACE;
    // An interface the object does not offer is that, not a lack of memory.
    if (!(save ? offersSave(iid) : offersFull(iid))) return ZELMOR_E_NOINTERFACE;
    CIPart* part = save ? new_CICellarn_Save(iid, nullptr) : new_CICellarn(iid);
    if (!part) return ZELMOR_E_OUTOFMEMORY;
    // The constructor's reference is 1 and the query makes it 2 for the caller; the release brings
    // it back to 1. If the query fails, the same release destroys the new object.
    HRESULT r = QI_Common(part, iid, out);
    Release_Common(part);
    return r;
}

// Counts start at 0; the first reference is taken later by AddRef_Common, which needs the back
// pointer set here.
void initPart(CIPart& part, const void* vtbl, CIObjectHead* object) {
    part.lpVtbl = vtbl;
    part.count = 0;
    part.object = object;
}

bool isStoreTag(const GUID& tag) {
    return IsEqualGUID(&tag, &ZELMOR_CLSID_CELLARN) ||
           IsEqualGUID(&tag, &ZELMOR_CLSID_CELLARN_SAVE);
}

// Accepts parts of stores and of items. A part that was never initialised, such as `restore` in a
// save-only object, has a null back pointer and is refused.
CIPart* checkedPart(void* p) {
    auto* part = static_cast<CIPart*>(p);
    if (!part || !part->object) return nullptr;
    const GUID& tag = part->object->tag;
    return isStoreTag(tag) || IsEqualGUID(&tag, &ZELMOR_CLSID_SAFEITEM) ? part : nullptr;
}

// Increments `v` unless it is at the limit; false at the limit.
bool incrementBelowLimit(volatile S32* v) {
    // A failed exchange reloads `cur`, so the limit is tested again against the value another
    // thread left.
    S32 cur = __atomic_load_n(v, __ATOMIC_SEQ_CST);
    do {
        if (cur >= ZELMOR_MAX_REFCOUNT) return false;
    } while (
        !__atomic_compare_exchange_n(v, &cur, cur + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return true;
}

// `now` is written only on success and holds the result of this very decrement, so of several
// racing releases just one sees 0. From 1 it stores 0 and returns true; from 0 it returns false
// and changes nothing.
bool decrementAboveZero(volatile S32* v, S32* now) {
    S32 cur = __atomic_load_n(v, __ATOMIC_SEQ_CST);
    do {
        if (cur <= 0) return false;
    } while (
        !__atomic_compare_exchange_n(v, &cur, cur - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    *now = cur - 1;
    return true;
}

}  // namespace

const IVeskUnknown2Vtbl CIUnkVtbl_Instance = {QI_Common, AddRef_Common, Release_Common};

void RegisterCoreObject(void*) {}
void UnregisterCoreObject(void*) {}
void RegisterEngineObject(void*) {}
void UnregisterEngineObject(void*) {}

// The downcast rests on the tag: both store kinds share the CICellarn record, while an item's tag
// gives null.
CICellarn* storeOf(void* part) {
    auto* p = static_cast<CIPart*>(part);
    if (!p || !p->object || !isStoreTag(p->object->tag)) return nullptr;
    return static_cast<CICellarn*>(p->object);
}

bool isFullStore(const CICellarn* o) {
    return o && IsEqualGUID(&o->tag, &ZELMOR_CLSID_CELLARN);
}
bool isSaveOnly(const CICellarn* o) {
    return o && IsEqualGUID(&o->tag, &ZELMOR_CLSID_CELLARN_SAVE);
}

// Takes no reference; the caller adds one if it hands the part out. The full-store test keeps the
// uninitialised parts of a save-only object from getting out. Both arguments must be non-null.
CIPart* cellarnPartFor(CICellarn* o, REFIID iid) {
    if (IsEqualGUID(iid, &IID_IUnknown)) return &o->unknown;
    if (IsEqualGUID(iid, &ZELMOR_IID_SAFESAVE)) return &o->save;
    if (!isFullStore(o)) return nullptr;
    if (IsEqualGUID(iid, &ZELMOR_IID_SAFERESTORE)) return &o->restore;
    if (IsEqualGUID(iid, &ZELMOR_IID_SAFEADMIN)) return &o->admin;
    return nullptr;
}

namespace {

// Applied to full stores only; a save-only object leaves these fields zero because its calls go to
// the inner store.
void setDefaultLimits(CICellarn* o) {
    o->maxBinSize = kDefaultMaxBinSize;
    o->maxItemSize = kDefaultMaxItemSize;
    o->autoPurge = kDefaultAutoPurge;
    o->purgeTgtPercent = kDefaultPurgeTarget;
    o->cmprType = CISAFECOPY_CMPR_ZLIB;
    o->encrType = CISAFECOPY_ENCR_AES256;
}

// The last step of both constructors, after every step that can fail. The tag, the parts and their
// back pointers must be set, and `iid` must be one the object offers, since the part is used
// without a null check.
CIPart* finishConstruction(CICellarn* o, REFIID iid) {
    CIPart* part = cellarnPartFor(o, iid);
    // Raises the part's and the object's count from 0 to 1, the one reference the caller receives.
    AddRef_Common(part);
    RegisterCoreObject(o);
    KORLog_Initialise();
    // Paired with KORLog_Release in delete_CICellarn.
    KORLog_AddRef();
    return part;
}

}  // namespace

CIPart* new_CICellarn(REFIID iid) {
    if (!iid || !offersFull(iid)) return nullptr;
    // The empty braces zero the record: no bin, not open, no inner store, all counts 0.
    auto* o = new (std::nothrow) CICellarn{};
    if (!o) return nullptr;
    o->tag = ZELMOR_CLSID_CELLARN;
    initPart(o->unknown, &CIUnkVtbl_Instance, o);
    initPart(o->save, &CISafeSaveVtbl_Instance, o);
    initPart(o->restore, &CISafeRestoreVtbl_Instance, o);
    initPart(o->admin, &CISafeAdminVtbl_Instance, o);
    initPart(o->config, &CICellarnConfigVtbl_Instance, o);
    setDefaultLimits(o);
    // A setting that cannot be read now is reported when a bin is opened.
    std::string ignored;
    o->key = cellarn::generateKey(ignored);
    if (!cellarnWorkerAttach()) {
        // A plain delete, because delete_CICellarn would also detach the worker and release the
        // log, neither of which this object has taken.
        delete o;
        return nullptr;
    }
    return finishConstruction(o, iid);
}

// With a null `inner` the object creates its own full store; otherwise `inner` must be part of a
// full store, so save-only objects cannot be chained.
CIPart* new_CICellarn_Save(REFIID iid, ISafeSave* inner) {
    if (!iid || !offersSave(iid)) return nullptr;
    CIPart* made = nullptr;
    if (!inner) {
        made = new_CICellarn(&ZELMOR_IID_SAFESAVE);
        if (!made) return nullptr;
        inner = reinterpret_cast<ISafeSave*>(made);
    } else if (!isFullStore(storeOf(inner))) {
        return nullptr;
    }
    auto* o = new (std::nothrow) CICellarn{};
    void* held = nullptr;
    // The reference gained by this query is the one the object keeps until delete_CICellarn. When
    // the allocation failed the query is skipped, and releasing `made` destroys the store built
    // above.
    if (!o || ZELMOR_FAILED(inner->lpVtbl->QueryInterface(inner, &ZELMOR_IID_SAFESAVE, &held))) {
        delete o;
        if (made) Release_Common(made);
        return nullptr;
    }
    o->tag = ZELMOR_CLSID_CELLARN_SAVE;
    initPart(o->unknown, &CIUnkVtbl_Instance, o);
    initPart(o->save, &CISafeSaveVtbl_Instance, o);
    o->inner = static_cast<ISafeSave*>(held);
    // The inner store's count went from 1 to 2 with the query; dropping the constructor's
    // reference leaves the wrapper as sole owner of a store it made.
    if (made) Release_Common(made);
    return finishConstruction(o, iid);
}

// Reached from Release_Common when the object's count falls to 0. Dropping the inner reference of
// a save-only object may in turn destroy the full store behind it.
void delete_CICellarn(CICellarn* o) {
    if (!o) return;
    if (isSaveOnly(o)) {
        if (o->inner) o->inner->lpVtbl->Release(o->inner);
    } else {
        cellarnWorkerDetach();
        o->binLocation.reset();
        o->binName.reset();
        // Closing applies to an open bin only, whereas the release below runs in either state.
        if (o->open) {
            closeRecycleBin(o->bin);
            UnregisterEngineObject(o);
        }
        releaseRecycleBin(o->bin);
    }
    UnregisterCoreObject(o);
    delete o;
    KORLog_Release();
}

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!clsid || !iid || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (IsEqualGUID(clsid, &ZELMOR_CLASSID_TESK)) return ZELMOR_E_NOINTERFACE;
    CITeskDirectClassFactory* f = new_CITeskDirectClassFactory(clsid);
    // A class that is not accepted and a failed allocation both end here with the same code.
    if (!f) return ZELMOR_E_NOINTERFACE;
    HRESULT r = ZELMOR_E_NOINTERFACE;
    if (IsEqualGUID(iid, &IID_IUnknown) || IsEqualGUID(iid, &IID_IClassFactory))
        r = genericQueryInterface(f, iid, out);
    // Drops the creation reference: after a successful query the caller's own remains, otherwise
    // the factory is freed here.
    CITeskDirectClassFactory_Release(f);
    if (ZELMOR_FAILED(r)) *out = nullptr;
    return r;
}

HRESULT QI_Common(void* part, REFIID iid, void** out) {
    if (KORLogLevel >= 2)
        KORLog(2, "CCellarn::QI: Call %p %p %p", part, static_cast<const void*>(iid),
               static_cast<void*>(out));
    HRESULT r = ZELMOR_E_NOINTERFACE;
    CIPart* p = checkedPart(part);
    CIPart* chosen = nullptr;
    if (!p || !iid || !out) {
        r = ZELMOR_E_INVALIDARG;
    } else {
        *out = nullptr;
        if (IsEqualGUID(&p->object->tag, &ZELMOR_CLSID_SAFEITEM)) {
            auto* item = static_cast<CISafeItem*>(p->object);
            if (IsEqualGUID(iid, &IID_IUnknown)) chosen = &item->unknown;
            if (IsEqualGUID(iid, &ZELMOR_IID_SAFEITEM)) chosen = &item->item;
        } else {
            auto* o = static_cast<CICellarn*>(p->object);
            // Configuration is answered by a wrapper made anew for each query, not by handing out
            // the embedded `config` part. A save-only object takes the other branch and gets no
            // part for it.
            if (isFullStore(o) && IsEqualGUID(iid, &ZELMOR_IID_CONFIG)) {
                *out = new_CIConfig(&ZELMOR_IID_CONFIG, &o->config);
                r = *out ? ZELMOR_S_OK : ZELMOR_E_NOINTERFACE;
            } else {
                chosen = cellarnPartFor(o, iid);
            }
        }
        if (chosen) {
            // AddRef_Common returns the new count on success, for instance 2, so it is replaced by
            // ZELMOR_S_OK below.
            r = AddRef_Common(chosen);
            if (ZELMOR_SUCCEEDED(r)) {
                *out = chosen;
                r = ZELMOR_S_OK;
            }
        }
    }
    if (KORLogLevel >= 2) KORLog(2, "CCellarn::QI: return %p %X", part, static_cast<unsigned>(r));
    return r;
}

// Raises the object's count first, then the part's, and returns the part's count. The early look
// at the part avoids touching the object when the part is already at its limit.
HRESULT AddRef_Common(void* part) {
    if (KORLogLevel >= 2) KORLog(2, "CCellarn::AddRef: Call %p", part);
    HRESULT r;
    CIPart* p = checkedPart(part);
    if (!p) {
        r = ZELMOR_E_INVALIDARG;
    } else if (__atomic_load_n(&p->count, __ATOMIC_SEQ_CST) >= ZELMOR_MAX_REFCOUNT ||
               !incrementBelowLimit(&p->object->count)) {
        r = ZELMOR_E_UNEXPECTED;
    } else if (!incrementBelowLimit(&p->count)) {
        // The part reached its limit in between, so the object's increment is taken back to keep
        // both counts in step.
        __atomic_fetch_sub(&p->object->count, 1, __ATOMIC_SEQ_CST);
        r = ZELMOR_E_UNEXPECTED;
    } else {
        r = __atomic_load_n(&p->count, __ATOMIC_SEQ_CST);
    }
    if (KORLogLevel >= 2)
        KORLog(2, "CCellarn::AddRef: return %p %X", part, static_cast<unsigned>(r));
    return r;
}

// A part with no references of its own cannot be released, even while other parts keep the object
// alive. With `save` at 1 and `restore` at 2 the object stands at 3; releasing `save` returns 0,
// yet the object lives on at 2.
HRESULT Release_Common(void* part) {
    if (KORLogLevel >= 2) KORLog(2, "CCellarn::Release: Call %p", part);
    HRESULT r;
    CIPart* p = checkedPart(part);
    S32 partNow = 0, objectNow = 0;
    if (!p) {
        r = ZELMOR_E_INVALIDARG;
    } else if (!decrementAboveZero(&p->count, &partNow)) {
        r = ZELMOR_E_NOINTERFACE;
    } else if (!decrementAboveZero(&p->object->count, &objectNow)) {
        __atomic_fetch_add(&p->count, 1, __ATOMIC_SEQ_CST);
        r = ZELMOR_E_NOINTERFACE;
    } else {
        // Taken from the local copy, since the part is embedded in the object and may be gone
        // after the deletion below. From there on `part` is only printed as an address.
        r = partNow;
        if (objectNow == 0) {
            if (IsEqualGUID(&p->object->tag, &ZELMOR_CLSID_SAFEITEM))
                delete_CISafeItem(static_cast<CISafeItem*>(p->object));
            else
                delete_CICellarn(static_cast<CICellarn*>(p->object));
        }
    }
    if (KORLogLevel >= 2)
        KORLog(2, "CCellarn::Release: return %p %X", part, static_cast<unsigned>(r));
    return r;
}

}  // extern "C"
