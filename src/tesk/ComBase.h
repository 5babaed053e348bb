// The shape every engine object shares: the method table, the tag the object
// answers to, and an atomic reference count, in the order of VeskObjectHeader, so
// that the platform's generic operations work on our objects too. The C++ state
// follows the header.
#pragma once

#include <new>

#include "platform/ComObjects.h"

namespace tesk {

struct ComHeader {
    const void* lpVtbl;
    GUID tag;
    volatile S32 count;
};

// T must have `ComHeader hdr` as its first member, a static `kTags` array of
// pointers to the identifiers it answers to (the first is its tag) and a static `kTagCount`.
template <class T>
T* asObject(void* p) {
    auto* o = static_cast<T*>(p);
    if (!o) return nullptr;
    if (!IsEqualGUID(&o->hdr.tag, T::kTags[0])) return nullptr;
    return o;
}

template <class T>
HRESULT comAddRef(void* p) {
    T* o = asObject<T>(p);
    return o ? genericAddRef(&o->hdr) : ZELMOR_E_INVALIDARG;
}

template <class T>
HRESULT comRelease(void* p) {
    T* o = asObject<T>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    HRESULT left = genericRelease(&o->hdr, &o->hdr.tag);
    if (left == 0) delete o;
    return left;
}

template <class T>
HRESULT comQueryInterface(void* p, REFIID iid, void** out) {
    T* o = asObject<T>(p);
    if (!o || !iid || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    bool known = IsEqualGUID(iid, &IID_IUnknown);
    for (int i = 0; !known && i < T::kTagCount; ++i) known = IsEqualGUID(iid, T::kTags[i]);
    if (!known) return ZELMOR_E_NOINTERFACE;
    if (ZELMOR_FAILED(genericAddRef(&o->hdr))) return ZELMOR_E_UNEXPECTED;
    *out = o;
    return ZELMOR_S_OK;
}

// A new object with one reference held by the caller.
template <class T, class... A>
T* makeObject(const void* vtbl, A&&... args) {
    T* o = new (std::nothrow) T(static_cast<A&&>(args)...);
    if (!o) return nullptr;
    o->hdr.lpVtbl = vtbl;
    o->hdr.tag = *T::kTags[0];
    o->hdr.count = 1;
    return o;
}

// An enumerator over `items` (each gets its own reference); null when out of memory.
// The caller holds the one reference to the enumerator.
template <class It>
IEnum* makeEnumerator(It begin, It end) {
    genericListHead* h = new_genericListHead();
    if (!h) return nullptr;
    genericListHead_AddRef(h);
    for (It i = begin; i != end; ++i) {
        if (ZELMOR_FAILED(genericListHead_AppendItem(h, reinterpret_cast<IVeskUnknown2*>(*i)))) {
            genericListHead_Release(h);
            return nullptr;
        }
    }
    return reinterpret_cast<IEnum*>(h);
}

inline void releaseObject(void* p) {
    if (p) static_cast<IVeskUnknown2*>(p)->lpVtbl->Release(p);
}

}  // namespace tesk
