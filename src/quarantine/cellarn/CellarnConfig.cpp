// The seven options of a full store object, read and written as text through its
// configuration part, and the option entries of the option enumerator. Runs in the
// caller's thread.
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Strings.h"
#include "platform/TraceLog.h"
#include "quarantine/cellarn/CellarnObjects.h"
#include "quarantine/cellarn/RecycleBin.h"

namespace {

// Reads and writes the settings of a store object as text, choosing first by the option's type and
// then by its name. Each method of the configuration part finds the owning object through
// configOwner and ends in traced, which logs and passes on the result. Values go straight into the
// object's fields, where the bin commands read them, so there is no separate step that activates
// them. The enumerator is independent of those values: it builds reference-counted entries holding
// just the name and type of each option.
constexpr U32 kMaxKeyBytes = 64;
// What reading KLPassword answers while a key is set: the key is never handed out.
constexpr const char* kHiddenKey = "********";

struct Option {
    const char* name;
    U32 type;
};
// Drives the enumerator only, in this order. The setters and getters compare names themselves, so
// an option added here alone would be listed but answered as an invalid name.
constexpr Option kOptions[] = {
    {"KLMaxItemSize", ZELMOR_TYPE_U32},     {"KLMaxBinSize", ZELMOR_TYPE_U32},
    {"KLAutoPurge", ZELMOR_TYPE_U32},       {"KLPurgeTgtPercent", ZELMOR_TYPE_U32},
    {"KLPassword", ZELMOR_TYPE_BYTESTREAM}, {"KLBinLocation", ZELMOR_TYPE_STRING},
    {"KLBinName", ZELMOR_TYPE_STRING},
};

// Case does not matter: "klautopurge" finds KLAutoPurge. Neither argument may be null.
bool named(const char* name, const char* option) {
    return strcasecmp(name, option) == 0;
}

// Keeps the low 32 bits of a pointer to fit the %X of the trace lines: 0x7f0012345678 prints as
// 12345678. Good for telling objects apart in a log, not for getting the address back.
unsigned hexOf(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The store object behind a live configuration part, or null.
CICellarn* configOwner(void* self, HRESULT& failure) {
    auto* part = static_cast<CIPart*>(self);
    CICellarn* o = storeOf(self);
    // The pointer must be the configuration part of a full store, not another part of the same
    // object.
    if (!o || !isFullStore(o) || part != &o->config) {
        failure = ZELMOR_E_INVALIDARG;
        return nullptr;
    }
    // A count of zero means that nobody holds this part, even if the store object itself is alive.
    // The failure argument is written only on failure, so callers start it at ZELMOR_S_OK.
    if (__atomic_load_n(&part->count, __ATOMIC_SEQ_CST) == 0) {
        failure = ZELMOR_E_NOINTERFACE;
        return nullptr;
    }
    return o;
}

HRESULT traced(const char* method, void* self, HRESULT r) {
    if (KORLogLevel >= 2)
        KORLog(2, "Cellarn::%s: return %X 0x%08x", method, hexOf(self), static_cast<unsigned>(r));
    return r;
}

// Option entries

struct CIEngineConfig {
    // Stays the first member: a pointer to the entry is handed out as an interface pointer, and
    // callers find the method table at its start.
    const ICellarnOptionVtbl* lpVtbl;
    // Marks the memory as an option entry; asEntry compares it before any other member is used.
    GUID tag;
    volatile S32 count;
    // Owned by the entry: a strdup copy that delete_CIEngineConfig frees.
    char* name;
    U32 type;
};

CIEngineConfig* asEntry(void* p) {
    auto* e = static_cast<CIEngineConfig*>(p);
    return e && IsEqualGUID(&e->tag, &ZELMOR_IID_ENGINECONFIG) ? e : nullptr;
}

void delete_CIEngineConfig(CIEngineConfig* e) {
    if (!asEntry(e)) return;
    free(e->name);
    free(e);
}

HRESULT CIEngineConfig_Release(void* self) {
    CIEngineConfig* e = asEntry(self);
    if (!e) return ZELMOR_E_INVALIDARG;
    // The result is the number of references left, not a status; at 0 the entry is freed, and the
    // caller gets that 0.
    HRESULT left = genericRelease(e, &ZELMOR_IID_ENGINECONFIG);
    if (left == 0) delete_CIEngineConfig(e);
    return left;
}

HRESULT CIEngineConfig_GetName(void* self, U32 size, TCHAR* buffer, U32* needed) {
    CIEngineConfig* e = asEntry(self);
    // A null buffer is fine as long as needed is given, which lets a caller ask for the length
    // first.
    if (!e || (!buffer && !needed)) return ZELMOR_E_INVALIDARG;
    if (!e->name) {
        if (needed) *needed = 0;
        if (buffer && size >= 1) buffer[0] = 0;
        return ZELMOR_E_UNEXPECTED;
    }
    return SetStringAndLength(size, buffer, needed, e->name);
}

HRESULT CIEngineConfig_GetType(void* self, U32* out) {
    CIEngineConfig* e = asEntry(self);
    if (!e || !out) return ZELMOR_E_INVALIDARG;
    *out = e->type;
    return ZELMOR_S_OK;
}

// The order must match ICellarnOptionVtbl, because callers reach the methods by position.
const ICellarnOptionVtbl CIEngineConfigVtbl_Instance = {
    genericQueryInterface,  genericAddRef,          CIEngineConfig_Release,
    CIEngineConfig_GetName, CIEngineConfig_GetType,
};

HRESULT addHardcodedOption(const char* name, U32 type, genericListHead* list) {
    if (!name) return ZELMOR_E_INVALIDARG;
    // Zeroed memory leaves name null until strdup has run, so the release below also works when
    // that copy fails.
    auto* e = static_cast<CIEngineConfig*>(calloc(1, sizeof(CIEngineConfig)));
    if (!e) return ZELMOR_E_OUTOFMEMORY;
    e->lpVtbl = &CIEngineConfigVtbl_Instance;
    e->tag = ZELMOR_IID_ENGINECONFIG;
    // The creator's own reference. It is dropped after the append in every case, which frees the
    // entry if the list did not take it.
    e->count = 1;
    e->type = type;
    e->name = strdup(name);
    HRESULT r = e->name ? genericListHead_AppendItem(list, reinterpret_cast<IVeskUnknown2*>(e))
                        : ZELMOR_E_OUTOFMEMORY;
    CIEngineConfig_Release(e);
    return ZELMOR_FAILED(r) ? ZELMOR_E_OUTOFMEMORY : ZELMOR_S_OK;
}

// The store's configuration part

HRESULT CICellarn_SetConfigDefaults(void* self) {
    if (KORLogLevel >= 2) KORLog(2, "Cellarn::SetConfigDefaults: Call %X", hexOf(self));
    HRESULT r = ZELMOR_S_OK;
    CICellarn* o = configOwner(self, r);
    if (o) {
        o->maxItemSize = kDefaultMaxItemSize;
        o->maxBinSize = kDefaultMaxBinSize;
        o->autoPurge = kDefaultAutoPurge;
        o->purgeTgtPercent = kDefaultPurgeTarget;
        // A setting that cannot be read now is reported when a bin is opened.
        std::string ignored;
        // When this fails the key stays null, and with keyCleared reset ensureKey tries again at
        // the next open.
        o->key = cellarn::generateKey(ignored);
        o->keyCleared = false;
    }
    return traced("SetConfigDefaults", self, r);
}

HRESULT CICellarn_GetConfigEnumerator(void* self, REFIID iid, void** out) {
    if (KORLogLevel >= 2)
        KORLog(2, "Cellarn::GetConfigEnumerator: Call %X %X %X", hexOf(self), hexOf(iid),
               hexOf(out));
    HRESULT r = ZELMOR_S_OK;
    CICellarn* o = configOwner(self, r);
    if (o && (!IsEqualGUID(iid, &ZELMOR_IID_ENUM_ENGINECONFIG) || !out)) r = ZELMOR_E_INVALIDARG;
    if (o && r == ZELMOR_S_OK) {
        genericListHead* list = new_genericListHead();
        if (!list) {
            r = ZELMOR_E_OUTOFMEMORY;
        } else {
            // Held for the caller, who receives it through out.
            genericListHead_AddRef(list);
            // All or nothing: the first option that cannot be added ends the loop, and the partly
            // filled list is released instead of returned.
            for (const Option& option : kOptions)
                if (ZELMOR_FAILED(r = addHardcodedOption(option.name, option.type, list))) break;
            if (ZELMOR_FAILED(r)) {
                genericListHead_Release(list);
            } else {
                *out = list;
            }
        }
    }
    return traced("GetConfigEnumerator", self, r);
}

HRESULT setKey(CICellarn* o, const char* text) {
    U32 count = 0;
    // A first pass without a buffer only checks the text and counts its bytes. Bad text returns
    // here with the old key still in force.
    HRESULT r = BytestreamToU08(text, kMaxKeyBytes, nullptr, 0, &count);
    if (ZELMOR_FAILED(r)) return r;
    U8 bytes[kMaxKeyBytes];
    if (count > 0 &&
        ZELMOR_FAILED(r = BytestreamToU08(text, kMaxKeyBytes, bytes, sizeof bytes, &count)))
        return r;
    o->key.reset();
    // An empty value is a request of its own: the key is dropped and ensureKey refuses to open a
    // bin, until a new key or the defaults are set.
    o->keyCleared = count == 0;
    if (count > 0) {
        o->key.reset(new (std::nothrow) cellarn::StoreKey(bytes, count));
        // StoreKey has been built from the bytes by now, so the copy on the stack is wiped.
        // OPENSSL_cleanse is used because a plain memset before return may be optimised away.
        OPENSSL_cleanse(bytes, sizeof bytes);
        if (!o->key) return ZELMOR_E_OUTOFMEMORY;
    }
    return ZELMOR_S_OK;
}

HRESULT setNumber(CICellarn* o, const char* name, const char* value) {
    unsigned long long n = 0;
    // Reads leading digits and stops at the first other character: "250" gives 250, "250x" also
    // 250, and an empty string 0.
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p)
        n = n * 10 + static_cast<unsigned>(*p - '0');
    if (named(name, "KLMaxItemSize")) {
        o->maxItemSize = static_cast<U32>(n);
        // An open bin works with its own limit, handed over in openOrCreate, so a change has to be
        // passed on. The other numbers are read from the object each time they are needed.
        if (o->open) {
            KLRESULT k = setMaxFileSize(o->bin, o->maxItemSize);
            if (k != KL_OK) return CellarnCodeToResult(k);
        }
    } else if (named(name, "KLMaxBinSize")) {
        o->maxBinSize = static_cast<U32>(n);
    } else if (named(name, "KLAutoPurge")) {
        // Kept as a number, but saveFile only asks whether it is zero.
        o->autoPurge = static_cast<U32>(n);
    } else if (named(name, "KLPurgeTgtPercent")) {
        // Checked before the assignment, so a refused percentage leaves the earlier one standing.
        // 100 is allowed and makes the purge target equal to the maximum size.
        if (n > 100) return ZELMOR_E_INVALIDARG;
        o->purgeTgtPercent = static_cast<U32>(n);
    } else {
        return ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
    }
    return ZELMOR_S_OK;
}

HRESULT CICellarn_SetConfigValue(void* self, const TCHAR* name, U32 type, const TCHAR* value) {
    // Worked out before the trace line so that the key text never gets into the log. It has to
    // cope with a null name, which is rejected only further down.
    const bool secret = name && named(name, "KLPassword");
    if (KORLogLevel >= 2)
        KORLog(2, "Cellarn::SetConfigValue: Call %X %s %u %s", hexOf(self), name ? name : "", type,
               secret || !value ? "" : value);
    HRESULT r = ZELMOR_S_OK;
    CICellarn* o = configOwner(self, r);
    // Comes before the type branches because they use name and value unchecked. Without an owner
    // each branch is skipped and r keeps the code from configOwner.
    if (o && (!name || !value)) {
        r = ZELMOR_E_INVALIDARG;
    } else if (o && type == ZELMOR_TYPE_STRING) {
        // Both names are known but cannot be set here; they change when a bin is opened or
        // created. The separate code tells a caller this apart from a misspelt name.
        r = named(name, "KLBinLocation") || named(name, "KLBinName")
                ? ZELMOR_TESK_ERROR_CANNOT_SET_OPTION
                : ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
    } else if (o && type == ZELMOR_TYPE_BYTESTREAM) {
        r = secret ? setKey(o, value) : ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
    } else if (o && type == ZELMOR_TYPE_U32) {
        r = setNumber(o, name, value);
    } else if (o) {
        r = ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE;
    }
    return traced("SetConfigValue", self, r);
}

HRESULT CICellarn_GetConfigValue(void* self, const TCHAR* name, U32 type, U32 size, TCHAR* buffer,
                                 U32* needed) {
    if (KORLogLevel >= 2)
        KORLog(2, "Cellarn::GetConfigValue: Call %X %s %u %u %X %X", hexOf(self), name ? name : "",
               type, size, hexOf(buffer), hexOf(needed));
    HRESULT r = ZELMOR_S_OK;
    CICellarn* o = configOwner(self, r);
    if (o && !name) {
        r = ZELMOR_E_INVALIDARG;
    } else if (o && type == ZELMOR_TYPE_STRING) {
        if (named(name, "KLBinLocation"))
            r = SetStringAndLength(size, buffer, needed,
                                   o->binLocation ? o->binLocation->c_str() : nullptr);
        else if (named(name, "KLBinName"))
            r = SetStringAndLength(size, buffer, needed,
                                   o->binName ? o->binName->c_str() : nullptr);
        else
            r = ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
    } else if (o && type == ZELMOR_TYPE_BYTESTREAM) {
        // The mask has the same eight characters whatever the key's length, so it shows only that
        // a key is set; without one the answer is an empty string.
        r = named(name, "KLPassword")
                ? SetStringAndLength(size, buffer, needed, o->key ? kHiddenKey : "")
                : ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
    } else if (o && type == ZELMOR_TYPE_U32) {
        unsigned long v = 0;
        if (named(name, "KLMaxItemSize"))
            v = o->maxItemSize;
        else if (named(name, "KLMaxBinSize"))
            v = static_cast<unsigned long>(o->maxBinSize);
        else if (named(name, "KLAutoPurge"))
            v = o->autoPurge;
        else if (named(name, "KLPurgeTgtPercent"))
            v = o->purgeTgtPercent;
        else
            r = ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME;
        // Room for any 64-bit value: at most 20 digits and the terminator.
        char text[24];
        snprintf(text, sizeof text, "%lu", v);
        // For an unknown name v is still 0, and this test keeps that "0" from reaching the
        // caller's buffer.
        if (r == ZELMOR_S_OK) r = SetStringAndLength(size, buffer, needed, text);
    } else if (o) {
        r = ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE;
    }
    return traced("GetConfigValue", self, r);
}

HRESULT CICellarn_Apply(void* self) {
    if (KORLogLevel >= 2) KORLog(2, "Cellarn::Apply: Call %X", hexOf(self));
    HRESULT r = ZELMOR_S_OK;
    // Called for its check alone: the setters have already stored their values, so success means
    // just that the part is live.
    configOwner(self, r);
    return traced("Apply", self, r);
}

}  // namespace

// Positions must follow ICellarnConfigVtbl. The first three entries are the common ones, which
// work on the part's reference count that configOwner tests.
const ICellarnConfigVtbl CICellarnConfigVtbl_Instance = {
    QI_Common,
    AddRef_Common,
    Release_Common,
    CICellarn_SetConfigDefaults,
    CICellarn_GetConfigEnumerator,
    CICellarn_SetConfigValue,
    CICellarn_GetConfigValue,
    CICellarn_Apply,
};
