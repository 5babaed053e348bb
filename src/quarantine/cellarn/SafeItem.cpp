// The item objects the item enumerator hands out: one listed item each, read
// through the ISafeItem getters in the caller's thread.
#include <cstring>
#include <new>

#include "platform/Strings.h"
#include "platform/TraceLog.h"
#include "quarantine/cellarn/CellarnObjects.h"

namespace {

// In bytes. The copy into an item and the copy out of it both use this size, so originalSha must
// hold at least that many.
constexpr U32 kShaSize = 32;

// Accepts any part of an item and compares the tag before the downcast. Reference counts are not
// looked at, so the caller must hold a reference during the call.
CISafeItem* itemOf(void* part) {
    auto* p = static_cast<CIPart*>(part);
    if (!p || !p->object || !IsEqualGUID(&p->object->tag, &ZELMOR_CLSID_SAFEITEM)) return nullptr;
    return static_cast<CISafeItem*>(p->object);
}

// The string-out protocol, except that an item without the text answers a needed
// size of 0 and success.
HRESULT textOut(const std::optional<std::string>& text, U32 size, TCHAR* buffer, U32* needed) {
    // Only a text that was never set ends here; one that is set but empty goes through
    // SetStringAndLength like any other.
    if (!text) {
        if (!buffer && !needed) return ZELMOR_E_INVALIDARG;
        if (needed) *needed = 0;
        // A buffer of size 0 has no room even for the terminator and is left untouched.
        if (buffer && size >= 1) buffer[0] = 0;
        return ZELMOR_S_OK;
    }
    return SetStringAndLength(size, buffer, needed, text->c_str());
}

// The member pointer picks the text, so the three text getters differ only in that and in the name
// they trace.
HRESULT textGetter(const char* method, void* self, U32 size, TCHAR* buffer, U32* needed,
                   std::optional<std::string> CISafeItem::*field) {
    CISafeItem* item = itemOf(self);
    HRESULT r = item ? textOut(item->*field, size, buffer, needed) : ZELMOR_E_INVALIDARG;
    if (KORLogLevel >= 2) {
        // Traced after the work so that the line can show the size written to `needed`. If the
        // item was refused, it shows whatever the caller had there.
        KORLog(2, "CISafeItem::%s: Call %p %d %p %p -> %d", method, self, static_cast<int>(size),
               static_cast<void*>(buffer), static_cast<void*>(needed),
               needed ? static_cast<int>(*needed) : 0);
        KORLog(2, "CISafeItem::%s: return %p %X", method, self, static_cast<unsigned>(r));
    }
    return r;
}

HRESULT CISafeItem_RecordID(void* self, S64* out) {
    CISafeItem* item = itemOf(self);
    HRESULT r = item && out ? ZELMOR_S_OK : ZELMOR_E_INVALIDARG;
    if (r == ZELMOR_S_OK) *out = item->recordId;
    if (KORLogLevel >= 2) {
        // `*out` is read only on success, because a failure may mean that `out` is null.
        KORLog(2, "CISafeItem::RecordID: Call %p %p -> %lld", self, static_cast<void*>(out),
               r == ZELMOR_S_OK ? static_cast<long long>(*out) : 0LL);
        KORLog(2, "CISafeItem::RecordID: return %p %X", self, static_cast<unsigned>(r));
    }
    return r;
}

HRESULT CISafeItem_ItemType(void* self, U32* out) {
    CISafeItem* item = itemOf(self);
    if (!item || !out) return ZELMOR_E_INVALIDARG;
    *out = item->itemType;
    return ZELMOR_S_OK;
}

HRESULT CISafeItem_SavedDate(void* self, S64* out) {
    CISafeItem* item = itemOf(self);
    if (!item || !out) return ZELMOR_E_INVALIDARG;
    *out = item->savedTime;
    return ZELMOR_S_OK;
}

HRESULT CISafeItem_Location(void* self, U32 size, TCHAR* buffer, U32* needed) {
    return textGetter("Location", self, size, buffer, needed, &CISafeItem::location);
}
HRESULT CISafeItem_Name(void* self, U32 size, TCHAR* buffer, U32* needed) {
    return textGetter("Name", self, size, buffer, needed, &CISafeItem::name);
}
HRESULT CISafeItem_ThreatName(void* self, U32 size, TCHAR* buffer, U32* needed) {
    return textGetter("ThreatName", self, size, buffer, needed, &CISafeItem::threatName);
}

// Hands out raw bytes with no terminator. A buffer of 31 is refused and left unwritten, one of 64
// gets 32 bytes, and a null buffer with `needed` set just asks for the size.
HRESULT CISafeItem_OriginalChecksum(void* self, U32 size, U8* buffer, U32* needed) {
    CISafeItem* item = itemOf(self);
    HRESULT r = ZELMOR_S_OK;
    if (!item || (!buffer && !needed)) {
        r = ZELMOR_E_INVALIDARG;
    } else {
        if (buffer && size < kShaSize)
            r = ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL;
        else if (buffer)
            memcpy(buffer, item->originalSha, kShaSize);
        // Set for a buffer that is too small as well, so the caller learns what to allocate.
        if (needed) *needed = kShaSize;
    }
    if (KORLogLevel >= 2) {
        // The digest is not traced; a constant 0 is printed in its place.
        KORLog(2, "CISafeItem::OriginalChecksum: Call %p %d %p -> %d %p -> %d", self,
               static_cast<int>(size), static_cast<void*>(buffer), 0, static_cast<void*>(needed),
               needed ? static_cast<int>(*needed) : 0);
        KORLog(2, "CISafeItem::OriginalChecksum: return %p %X", self, static_cast<unsigned>(r));
    }
    return r;
}

}  // namespace

// The order is that of ISafeItemVtbl, not of the definitions above: SavedDate comes after the
// three texts.
const ISafeItemVtbl CISafeItemVtbl_Instance = {
    QI_Common,
    AddRef_Common,
    Release_Common,
    CISafeItem_RecordID,
    CISafeItem_ItemType,
    CISafeItem_Location,
    CISafeItem_Name,
    CISafeItem_ThreatName,
    CISafeItem_SavedDate,
    CISafeItem_OriginalChecksum,
};

// Both parts start with a count of zero, so the caller receives the item without a reference taken
// for it. Null texts stay unset, which textOut reports as size 0. When memory runs out the result
// is null.
CISafeItem* new_CISafeItem(S64 id, const char* location, const char* name, const char* threat,
                           S64 saved, const U8* sha) {
    auto* item = new (std::nothrow) CISafeItem{};
    if (!item) return nullptr;
    item->tag = ZELMOR_CLSID_SAFEITEM;
    item->unknown = {&CIUnkVtbl_Instance, 0, item};
    item->item = {&CISafeItemVtbl_Instance, 0, item};
    item->recordId = id;
    item->itemType = 1;
    // The nothrow form of new covers only the item itself; copying the texts can still throw. The
    // exception is stopped here and the half-filled item deleted, as nobody else has its pointer
    // yet.
    try {
        if (location) item->location = location;
        if (name) item->name = name;
        if (threat) item->threatName = threat;
    } catch (const std::bad_alloc&) {
        delete item;
        return nullptr;
    }
    item->savedTime = saved;
    // `sha` may be null; otherwise it must point to 32 readable bytes.
    if (sha) memcpy(item->originalSha, sha, kShaSize);
    return item;
}

// Null or an object with another tag is ignored. The item is unregistered while its pointer is
// still valid, and delete, matching the new in new_CISafeItem, also frees the texts.
void delete_CISafeItem(CISafeItem* item) {
    if (!item || !IsEqualGUID(&item->tag, &ZELMOR_CLSID_SAFEITEM)) return;
    UnregisterCoreObject(item);
    delete item;
}
