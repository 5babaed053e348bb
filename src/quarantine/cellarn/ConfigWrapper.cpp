// The configuration object a full store object hands out: it checks the
// arguments and forwards to the store's own configuration part, on which it holds a
// reference (so the store object stays alive while the wrapper does).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/TraceLog.h"
#include "quarantine/cellarn/CellarnObjects.h"

namespace {

// Counted in bytes without the terminator: a string of 1024 bytes passes, one of 1025 is refused.
constexpr size_t kMaxStringValue = 1024;

struct CIConfig;
// What a caller holds is the address of one of these parts, so lpVtbl has to stay the first
// member. The back pointer leads from either part to the shared object.
struct CIConfigPart {
    const void* lpVtbl;
    volatile S32 count;
    CIConfig* object;
};

// The object's count is the sum of both parts' counts, and reaching zero ends the object. It comes
// from calloc and goes with free, so members must stay plain data that needs no constructor or
// destructor.
struct CIConfig {
    CIConfigPart unknown;
    CIConfigPart config;
    GUID tag;
    volatile S32 count;
    ICellarnConfig* store;
};

unsigned hexOf(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Gate for every entry point: it writes `failure` only when it returns null. A part whose own
// count is zero is refused even while the other part keeps the object alive, so an interface has
// to be obtained before it is used.
CIConfigPart* livePart(void* self, HRESULT& failure) {
    auto* part = static_cast<CIConfigPart*>(self);
    if (!part || !part->object || !IsEqualGUID(&part->object->tag, &ZELMOR_IID_CONFIG)) {
        failure = ZELMOR_E_INVALIDARG;
        return nullptr;
    }
    if (__atomic_load_n(&part->count, __ATOMIC_SEQ_CST) == 0) {
        failure = ZELMOR_E_NOINTERFACE;
        return nullptr;
    }
    return part;
}

// A failed exchange reloads `cur`, so the limit is tested again against the value another thread
// just stored. Adding first and checking afterwards would let the count pass the limit for a
// moment.
bool bumpBelowLimit(volatile S32* v) {
    S32 cur = __atomic_load_n(v, __ATOMIC_SEQ_CST);
    do {
        if (cur >= ZELMOR_MAX_REFCOUNT) return false;
    } while (
        !__atomic_compare_exchange_n(v, &cur, cur + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return true;
}

// Raises the object's count before the part's, so the object's count never falls short of its
// parts. If the part is at its limit, the first step is taken back. The result is either the
// part's new count or an error code.
HRESULT addRefPart(CIConfigPart* part) {
    if (!bumpBelowLimit(&part->object->count)) return ZELMOR_E_UNEXPECTED;
    if (!bumpBelowLimit(&part->count)) {
        __atomic_fetch_sub(&part->object->count, 1, __ATOMIC_SEQ_CST);
        return ZELMOR_E_UNEXPECTED;
    }
    return __atomic_load_n(&part->count, __ATOMIC_SEQ_CST);
}

HRESULT CIConfigAny_AddRef(void* self) {
    if (KORLogLevel >= 2) KORLog(2, "CICONFIG::AddRef: Call %X", hexOf(self));
    HRESULT r = ZELMOR_S_OK;
    if (CIConfigPart* part = livePart(self, r)) r = addRefPart(part);
    if (KORLogLevel >= 2)
        KORLog(2, "CICONFIG::AddRef: return %X %d", hexOf(self), static_cast<int>(r));
    return r;
}

// With one reference on each part the object's count is 2: releasing one part returns 0 and leaves
// the object at 1, and releasing the other brings it to 0 and frees it.
HRESULT CIConfigAny_Release(void* self) {
    HRESULT r = ZELMOR_S_OK;
    CIConfigPart* part = livePart(self, r);
    if (!part) return r;
    S32 left = __atomic_sub_fetch(&part->count, 1, __ATOMIC_SEQ_CST);
    // Read before the object's count drops: until then this caller's share still keeps the memory
    // alive.
    CIConfig* c = part->object;
    if (__atomic_sub_fetch(&c->count, 1, __ATOMIC_SEQ_CST) == 0) {
        // Gives back the reference taken in new_CIConfig, which may be the last one on the store
        // object.
        c->store->lpVtbl->Release(c->store);
        c->tag = GUID{};
        free(c);
    }
    return left;
}

// The new reference is counted on the part handed out, not on the one asked. An unknown interface
// leaves null in `*out`, while a null argument is refused before anything is written.
HRESULT CIConfigAny_QueryInterface(void* self, REFIID iid, void** out) {
    if (KORLogLevel >= 2)
        KORLog(2, "CICONFIG::QueryInterface: Call %X %X %X", hexOf(self), hexOf(iid), hexOf(out));
    HRESULT r = ZELMOR_S_OK;
    CIConfigPart* part = livePart(self, r);
    if (part && (!iid || !out)) {
        r = ZELMOR_E_INVALIDARG;
    } else if (part) {
        *out = nullptr;
        CIConfigPart* chosen = nullptr;
        if (IsEqualGUID(iid, &IID_IUnknown)) chosen = &part->object->unknown;
        if (IsEqualGUID(iid, &ZELMOR_IID_CONFIG)) chosen = &part->object->config;
        if (!chosen) {
            r = ZELMOR_E_NOINTERFACE;
        } else if (ZELMOR_FAILED(r = addRefPart(chosen))) {
            r = ZELMOR_E_UNEXPECTED;
        } else {
            *out = chosen;
            // On success addRefPart left a count such as 2 in `r`; callers get the plain success
            // code instead.
            r = ZELMOR_S_OK;
        }
    }
    if (KORLogLevel >= 2)
        KORLog(2, "CICONFIG::QueryInterface: return %X %X", hexOf(self), static_cast<unsigned>(r));
    return r;
}

// The pointer is borrowed: no reference is added, so it is good only while the caller keeps its
// own reference on the wrapper.
ICellarnConfig* storeOfWrapper(void* self, HRESULT& failure) {
    CIConfigPart* part = livePart(self, failure);
    return part ? part->object->store : nullptr;
}

HRESULT CIConfig_SetConfigDefaults(void* self) {
    HRESULT r = ZELMOR_S_OK;
    ICellarnConfig* s = storeOfWrapper(self, r);
    return s ? s->lpVtbl->SetConfigDefaults(s) : r;
}

HRESULT CIConfig_GetConfigEnumerator(void* self, REFIID iid, void** out) {
    HRESULT r = ZELMOR_S_OK;
    ICellarnConfig* s = storeOfWrapper(self, r);
    if (!s) return r;
    if (!out || !IsEqualGUID(iid, &ZELMOR_IID_ENUM_ENGINECONFIG)) return ZELMOR_E_INVALIDARG;
    return s->lpVtbl->GetConfigEnumerator(s, iid, out);
}

// Looks at characters only: "15" passes, "-1" and " 15" do not, and an empty text passes because
// the loop finds nothing to refuse.
bool decimalOnly(const char* v) {
    for (; *v; ++v)
        if (*v < '0' || *v > '9') return false;
    return true;
}

// Needs a non-null value. Types listed without a rule pass whatever their text, and an unlisted
// type gets its own error code, apart from the one for a bad value.
HRESULT checkValue(U32 type, const TCHAR* value) {
    switch (type) {
        case ZELMOR_TYPE_U16:
        case ZELMOR_TYPE_U32:
        case ZELMOR_TYPE_OPTION_GROUP:
        case ZELMOR_TYPE_U32INT:
            return decimalOnly(value) ? ZELMOR_S_OK : ZELMOR_E_INVALIDARG;
        case ZELMOR_TYPE_STRING:
            return strlen(value) <= kMaxStringValue ? ZELMOR_S_OK : ZELMOR_E_INVALIDARG;
        case ZELMOR_TYPE_BYTESTREAM:
        case 13:
        case 1001:
        case 1002:
        case 1003:
        case 1004:
        case 1005:
        case 1006:
            return ZELMOR_S_OK;
        default:
            return ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE;
    }
}

HRESULT CIConfig_SetConfigValue(void* self, const TCHAR* name, U32 type, const TCHAR* value) {
    // The key's value never reaches a trace line.
    const bool secret = name && strcasecmp(name, "KLPassword") == 0;
    // Runs before the arguments are checked, so null pointers are replaced by empty text here. A
    // withheld value looks the same as a missing one.
    if (KORLogLevel >= 2)
        KORLog(2, "CIConfig::SetConfigValue: Call %X \"%s\" %d \"%s\"", hexOf(self),
               name ? name : "", static_cast<int>(type), secret || !value ? "" : value);
    HRESULT r = ZELMOR_S_OK;
    ICellarnConfig* s = storeOfWrapper(self, r);
    if (s) {
        // Type 0 is caught here and answers an invalid argument, not the unknown-type code of
        // checkValue.
        if (!name || type == 0 || !value)
            r = ZELMOR_E_INVALIDARG;
        else if (ZELMOR_SUCCEEDED(r = checkValue(type, value)))
            r = s->lpVtbl->SetConfigValue(s, name, type, value);
    }
    if (KORLogLevel >= 2)
        KORLog(2, "CIConfig::SetConfigValue: return %X %X", hexOf(self), static_cast<unsigned>(r));
    return r;
}

HRESULT CIConfig_GetConfigValue(void* self, const TCHAR* name, U32 type, U32 size, TCHAR* buffer,
                                U32* needed) {
    HRESULT r = ZELMOR_S_OK;
    ICellarnConfig* s = storeOfWrapper(self, r);
    if (!s) return r;
    // Either the buffer or `needed` may be null, but not both, so a caller can ask for the size
    // alone.
    if (!name || type == 0 || (!buffer && !needed)) return ZELMOR_E_INVALIDARG;
    return s->lpVtbl->GetConfigValue(s, name, type, size, buffer, needed);
}

HRESULT CIConfig_Apply(void* self) {
    HRESULT r = ZELMOR_S_OK;
    ICellarnConfig* s = storeOfWrapper(self, r);
    return s ? s->lpVtbl->Apply(s) : r;
}

const IVeskUnknown2Vtbl CIConfigUnknownVtbl_Instance = {CIConfigAny_QueryInterface,
                                                        CIConfigAny_AddRef, CIConfigAny_Release};
// Callers reach the methods by slot, so the order must match ICellarnConfigVtbl. The first three
// entries serve both tables because they find the object through the part.
const ICellarnConfigVtbl CIConfigVtbl_Instance = {
    CIConfigAny_QueryInterface,   CIConfigAny_AddRef,
    CIConfigAny_Release,          CIConfig_SetConfigDefaults,
    CIConfig_GetConfigEnumerator, CIConfig_SetConfigValue,
    CIConfig_GetConfigValue,      CIConfig_Apply,
};

}  // namespace

void* new_CIConfig(REFIID iid, CIPart* storeConfig) {
    if (!storeConfig || !(IsEqualGUID(iid, &IID_IUnknown) || IsEqualGUID(iid, &ZELMOR_IID_CONFIG)))
        return nullptr;
    auto* c = static_cast<CIConfig*>(calloc(1, sizeof(CIConfig)));
    if (!c) return nullptr;
    // From here the wrapper owns one store reference. It is taken before the fields are filled, so
    // a refusal only has to free the memory.
    if (ZELMOR_FAILED(AddRef_Common(storeConfig))) {
        free(c);
        return nullptr;
    }
    c->unknown = {&CIConfigUnknownVtbl_Instance, 0, c};
    c->config = {&CIConfigVtbl_Instance, 0, c};
    c->tag = ZELMOR_IID_CONFIG;
    c->store = reinterpret_cast<ICellarnConfig*>(storeConfig);
    CIConfigPart* part = IsEqualGUID(iid, &IID_IUnknown) ? &c->unknown : &c->config;
    // Counts start at zero, so this makes the part and the object 1 each. CIConfigAny_AddRef could
    // not do it, since livePart refuses a part whose count is zero.
    addRefPart(part);
    return part;
}
