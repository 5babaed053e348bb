// The reference-counted list: enumerator on its read face, list builder on its
// write face. A cell's reference is held by its predecessor (the head for the first
// cell), so clones share cells and the last holder of a cell frees it.
#include <cstdlib>

#include "platform/ComObjects.h"

extern "C" {

// These identifiers serve twice: callers ask for a face by them, and each object carries one as
// its tag, by which asHead and asItem recognise it.
const GUID ZELMOR_IID_GENERIC_LIST_HEAD = {
    0x2110AC80, 0xF999, 0x11D2, {0xBE, 0x88, 0x00, 0x10, 0x5A, 0x30, 0x5D, 0x2F}};
const GUID ZELMOR_IID_GENERIC_LIST_HEAD_WRITE = {
    0x47334538, 0xCBD6, 0x4C98, {0x82, 0xA5, 0x9B, 0x58, 0x7A, 0xF1, 0x19, 0xEC}};
const GUID ZELMOR_IID_GENERIC_LIST_ITEM = {
    0x858C4EE0, 0xF999, 0x11D2, {0xBE, 0x88, 0x00, 0x10, 0x5A, 0x30, 0x5D, 0x2F}};

const IEnumVtbl genericListHeadVtbl_Instance = {
    genericListHead_QueryInterface, genericListHead_AddRef, genericListHead_Release,
    genericListHead_Next,           genericListHead_Skip,   genericListHead_Reset,
    genericListHead_Clone,
};

// The first seven entries match the read table in order; the two append functions exist only on
// this face.
const genericListHeadWriteVtbl genericListHeadWriteVtbl_Instance = {
    genericListHead_QueryInterface, genericListHead_AddRef,     genericListHead_Release,
    genericListHead_Next,           genericListHead_Skip,       genericListHead_Reset,
    genericListHead_Clone,          genericListHead_AppendItem, genericListHead_AppendList,
};

const IVeskUnknown2Vtbl genericListItemVtbl_Instance = {
    genericQueryInterface,
    genericListItem_AddRef,
    genericListItem_Release,
};

}  // extern "C"

namespace {

// Accepts a head showing either face. The tag is read through the pointer, so the pointer must
// lead to readable memory; the check catches a wrong kind of object, not a stale address.
genericListHead* asHead(void* p) {
    auto* h = static_cast<genericListHead*>(p);
    if (!h) return nullptr;
    if (!IsEqualGUID(&h->tag, &ZELMOR_IID_GENERIC_LIST_HEAD) &&
        !IsEqualGUID(&h->tag, &ZELMOR_IID_GENERIC_LIST_HEAD_WRITE))
        return nullptr;
    return h;
}

genericListItem* asItem(void* p) {
    auto* c = static_cast<genericListItem*>(p);
    if (!c || !IsEqualGUID(&c->tag, &ZELMOR_IID_GENERIC_LIST_ITEM)) return nullptr;
    return c;
}

// Tag and table change together, so that the tag always names the table in use. The face belongs
// to the object, not to a pointer, so all holders of the head see the switch.
void setFace(genericListHead* h, bool write) {
    if (write) {
        h->tag = ZELMOR_IID_GENERIC_LIST_HEAD_WRITE;
        h->lpVtbl = &genericListHeadWriteVtbl_Instance;
    } else {
        h->tag = ZELMOR_IID_GENERIC_LIST_HEAD;
        h->lpVtbl = &genericListHeadVtbl_Instance;
    }
}

HRESULT releasePayload(IVeskUnknown2* payload) {
    return payload ? payload->lpVtbl->Release(payload) : 0;
}

// Drops one reference on `cell` and, for every cell that thereby loses its last
// holder, its payload and its reference on the next cell; iterative, so that a
// long list does not recurse once per cell.
void releaseChain(genericListItem* cell) {
    while (cell) {
        HRESULT left = genericRelease(cell, &ZELMOR_IID_GENERIC_LIST_ITEM);
        // Another holder remains, and the rest of the chain hangs on this cell's reference, so
        // nothing further may be touched. With a clone sharing the first cell, releasing one head
        // stops right here.
        if (left != 0) return;
        // Read before the cell is freed, because the link is lost with it.
        genericListItem* next = cell->next;
        releasePayload(cell->payload);
        free(cell);
        cell = next;
    }
}

}  // namespace

extern "C" {

// The count starts at 0, unlike that of a clone: the first reference comes from QueryInterface or
// AddRef.
genericListHead* new_genericListHead(void) {
    auto* h = static_cast<genericListHead*>(calloc(1, sizeof(genericListHead)));
    if (h) setFace(h, false);
    return h;
}

// Frees the head alone, whatever its count, and does not walk the cells. It suits a head that has
// no cells yet; one in use goes through genericListHead_Release.
void delete_genericListHead(genericListHead* head) {
    if (asHead(head)) free(head);
}

// Hands back the same object with one more reference, after turning it to the face asked for.
// IID_IUnknown leaves the current face as it is.
HRESULT genericListHead_QueryInterface(void* self, REFIID iid, void** out) {
    genericListHead* h = asHead(self);
    if (!h || !iid || !out) return ZELMOR_E_INVALIDARG;
    if (IsEqualGUID(iid, &ZELMOR_IID_GENERIC_LIST_HEAD)) {
        setFace(h, false);
    } else if (IsEqualGUID(iid, &ZELMOR_IID_GENERIC_LIST_HEAD_WRITE)) {
        setFace(h, true);
    } else if (!IsEqualGUID(iid, &IID_IUnknown)) {
        return ZELMOR_E_NOINTERFACE;
    }
    if (ZELMOR_FAILED(genericAddRef(h))) {
        *out = nullptr;
        return ZELMOR_E_UNEXPECTED;
    }
    *out = h;
    return ZELMOR_S_OK;
}

HRESULT genericListHead_AddRef(void* self) {
    genericListHead* h = asHead(self);
    return h ? genericAddRef(h) : ZELMOR_E_INVALIDARG;
}

HRESULT genericListHead_Release(void* self) {
    genericListHead* h = asHead(self);
    if (!h) return ZELMOR_E_INVALIDARG;
    // The head's own tag is passed because it may be showing either face.
    HRESULT left = genericRelease(h, &h->tag);
    if (left != 0) return left;
    // Gives up the head's reference on the first cell; cells shared with a clone survive through
    // the clone's reference.
    releaseChain(h->first);
    free(h);
    return 0;
}

// Each payload handed out carries a new reference that the caller must release. From three items,
// a request for 2 gives two and ZELMOR_S_OK; the next request for 2 gives one, a null slot, a
// fetched count of 1 and ZELMOR_S_FALSE.
HRESULT genericListHead_Next(void* self, U32 count, void** out, U32* fetched) {
    genericListHead* h = asHead(self);
    if (!h || !out || count == 0) return ZELMOR_E_INVALIDARG;
    for (U32 i = 0; i < count; ++i) out[i] = nullptr;
    U32 n = 0;
    // The cursor is the last cell handed out, null before the start. At the end it stays on the
    // last cell, so an item appended later is found by the next call.
    genericListItem* cell = h->cursor ? h->cursor->next : h->first;
    while (n < count && cell) {
        cell->payload->lpVtbl->AddRef(cell->payload);
        out[n++] = cell->payload;
        h->cursor = cell;
        cell = cell->next;
    }
    if (fetched) *fetched = n;
    return n == count ? ZELMOR_S_OK : ZELMOR_S_FALSE;
}

// The result tells whether an item is left after the skip, not just whether all steps were made.
// With three items, Skip(2) gives ZELMOR_S_OK, while Skip(3) makes its three steps and gives
// ZELMOR_S_FALSE.
HRESULT genericListHead_Skip(void* self, U32 count) {
    genericListHead* h = asHead(self);
    if (!h || count == 0) return ZELMOR_E_INVALIDARG;
    for (U32 i = 0; i < count; ++i) {
        genericListItem* next = h->cursor ? h->cursor->next : h->first;
        if (!next) return ZELMOR_S_FALSE;
        h->cursor = next;
    }
    genericListItem* following = h->cursor ? h->cursor->next : h->first;
    return following ? ZELMOR_S_OK : ZELMOR_S_FALSE;
}

HRESULT genericListHead_Reset(void* self) {
    genericListHead* h = asHead(self);
    if (!h) return ZELMOR_E_INVALIDARG;
    h->cursor = nullptr;
    return ZELMOR_S_OK;
}

// Copies the head only, with its face and position, so the clone goes on enumerating from where
// the original stands.
HRESULT genericListHead_Clone(void* self, void** out) {
    genericListHead* h = asHead(self);
    if (!h || !out) return ZELMOR_E_INVALIDARG;
    auto* c = static_cast<genericListHead*>(calloc(1, sizeof(genericListHead)));
    if (!c) {
        *out = nullptr;
        return ZELMOR_E_OUTOFMEMORY;
    }
    c->lpVtbl = h->lpVtbl;
    c->tag = h->tag;
    // The caller's reference; the clone is returned without a call to AddRef.
    c->count = 1;
    c->first = h->first;
    c->last = h->last;
    c->cursor = h->cursor;
    // One reference on the first cell is enough, as every later cell is held by the one before it.
    if (c->first) genericAddRef(c->first);
    *out = c;
    return ZELMOR_S_OK;
}

HRESULT genericListHead_AppendItem(void* self, IVeskUnknown2* item) {
    genericListHead* h = asHead(self);
    if (!h || !item) return ZELMOR_E_INVALIDARG;
    genericListItem* cell = new_genericListItem();
    if (!cell) return ZELMOR_E_OUTOFMEMORY;
    // The payload's reference is taken before the cell is linked, so a failure can free the cell
    // and leave the list as it was.
    if (ZELMOR_FAILED(item->lpVtbl->AddRef(item))) {
        free(cell);
        return ZELMOR_E_UNEXPECTED;
    }
    cell->payload = item;
    // A new cell has a count of 0; this is the reference held by its predecessor, or by the head
    // for the first cell.
    genericAddRef(cell);
    if (h->last)
        h->last->next = cell;
    else
        h->first = cell;
    h->last = cell;
    return ZELMOR_S_OK;
}

// Builds new cells around the same payloads, so the two lists share items but not cells. If an
// append fails, the items added before it stay in the list.
HRESULT genericListHead_AppendList(void* self, void* other) {
    genericListHead* h = asHead(self);
    genericListHead* o = asHead(other);
    if (!h || !o) return ZELMOR_E_INVALIDARG;
    // Stop at the cell that was last when we began, so that appending a list to
    // itself doubles it instead of running forever.
    genericListItem* stop = o->last;
    for (genericListItem* cell = o->first; cell; cell = cell->next) {
        HRESULT r = genericListHead_AppendItem(h, cell->payload);
        if (ZELMOR_FAILED(r)) return r;
        // Tested after the append, so that the old last cell is copied too: [a, b] appended to
        // itself gives [a, b, a, b].
        if (cell == stop) break;
    }
    return ZELMOR_S_OK;
}

// The cell starts with a count of 0, no payload and no successor; AppendItem fills these in.
genericListItem* new_genericListItem(void) {
    auto* c = static_cast<genericListItem*>(calloc(1, sizeof(genericListItem)));
    if (c) {
        c->lpVtbl = &genericListItemVtbl_Instance;
        c->tag = ZELMOR_IID_GENERIC_LIST_ITEM;
    }
    return c;
}

HRESULT genericListItem_AddRef(void* self) {
    genericListItem* c = asItem(self);
    return c ? genericAddRef(c) : ZELMOR_E_INVALIDARG;
}

// Handles this cell itself, so as to check its tag and return the remaining count, then leaves the
// cells after it to releaseChain.
HRESULT genericListItem_Release(void* self) {
    genericListItem* c = asItem(self);
    if (!c) return ZELMOR_E_INVALIDARG;
    HRESULT left = genericRelease(c, &ZELMOR_IID_GENERIC_LIST_ITEM);
    if (left != 0) return left;
    // Saved before the free; this cell's reference on its successor is dropped last.
    genericListItem* next = c->next;
    releasePayload(c->payload);
    free(c);
    releaseChain(next);
    return 0;
}

}  // extern "C"
