/*
 * Shared reference counting and interface lookup for objects that start with a VeskObjectHeader,
 * plus stateless conversions between code sets. Counts change through compare-and-swap loops, so
 * the limit test and the update hold for the same value even with several threads. A successful
 * lookup takes its reference through the object's own table. The error conversions hand back the
 * caller's fallback for codes they do not list.
 */
#include "platform/ComObjects.h"

#include <cstring>

extern "C" {

const GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Works on pointers: two nulls count as equal, and one null against a real GUID does not.
int IsEqualGUID(REFGUID a, REFGUID b) {
    if (a == b) return 1;
    if (!a || !b) return 0;
    return a->Data1 == b->Data1 && a->Data2 == b->Data2 && a->Data3 == b->Data3 &&
           memcmp(a->Data4, b->Data4, sizeof a->Data4) == 0;
}

HRESULT genericAddRef(void* obj) {
    auto* h = static_cast<VeskObjectHeader*>(obj);
    if (!h) return ZELMOR_E_INVALIDARG;
    S32 cur = __atomic_load_n(&h->count, __ATOMIC_SEQ_CST);
    do {
        // A failed exchange reloads cur, so the ceiling is tested again on each round before
        // adding.
        if (cur >= ZELMOR_MAX_REFCOUNT) return ZELMOR_E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&h->count, &cur, cur + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return cur + 1;
}

// Lowers the count only when the object carries the expected tag, and returns what is left.
// Nothing is freed here, so destroying the object is up to the caller.
HRESULT genericRelease(void* obj, REFIID expected_tag) {
    auto* h = static_cast<VeskObjectHeader*>(obj);
    if (!h || !IsEqualGUID(&h->tag, expected_tag)) return ZELMOR_E_INVALIDARG;
    S32 cur = __atomic_load_n(&h->count, __ATOMIC_SEQ_CST);
    do {
        // The count never goes below zero through here; a release at zero changes nothing and
        // returns 0.
        if (cur <= 0) return 0;
    } while (!__atomic_compare_exchange_n(&h->count, &cur, cur - 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return cur - 1;
}

HRESULT genericQueryInterface(void* obj, REFIID iid, void** out) {
    auto* h = static_cast<VeskObjectHeader*>(obj);
    if (!h || !iid || !out) return ZELMOR_E_INVALIDARG;
    // An object answers to just two ids: IUnknown and its own tag.
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &h->tag)) return ZELMOR_E_NOINTERFACE;
    // The result is the new count or an error. With genericAddRef in the table, an object at the
    // reference ceiling gives an error, and the caller gets a null pointer instead of an uncounted
    // one.
    HRESULT r = static_cast<const IVeskUnknown2Vtbl*>(h->lpVtbl)->AddRef(obj);
    if (ZELMOR_FAILED(r)) {
        *out = nullptr;
        return ZELMOR_E_UNEXPECTED;
    }
    *out = obj;
    return ZELMOR_S_OK;
}

// Values 1 to 11 pass unchanged; anything else, such as 12, becomes 0.
U32 convertComponentType(U32 t) {
    return (t >= 1 && t <= 11) ? t : 0;
}

// Apply this once only, as results overlap with inputs: 11 gives 12, and converting that 12 again
// would give 0x8003. Values above 14 give 0.
U32 convertDisinfectionMechanism(U32 m) {
    if (m <= 10) return m;
    switch (m) {
        case 11:
            return 12;
        case 12:
            return 0x8003;
        case 13:
            return 0x8002;
        case 14:
            return 0x800C;
        default:
            return 0;
    }
}

HRESULT TESKfromVENGcode(S32 code, HRESULT fallback, int stream) {
    // Stream codes are looked up first because 28 has two meanings: 0x8004022A with stream set,
    // 0x8007000E without. Stream codes not listed here go on to the general table, while 27, 29
    // and 31 without stream end at the fallback.
    if (stream) {
        switch (code) {
            case 27:
                return static_cast<HRESULT>(0x80040229);
            case 28:
                return static_cast<HRESULT>(0x8004022A);
            case 29:
                return static_cast<HRESULT>(0x8004022B);
            case 31:
                return static_cast<HRESULT>(0x8004022C);
            default:
                break;
        }
    }
    switch (code) {
        case 0:
            return 0;
        case 8:
        case 28:
        case 51:
            return static_cast<HRESULT>(0x8007000E);
        case 13:
            return static_cast<HRESULT>(0x80070057);
        case 16:
        case 25:
        case 97:
            return static_cast<HRESULT>(0x80040210);
        case 22:
            return static_cast<HRESULT>(0x80040202);
        case 32:
            return static_cast<HRESULT>(0x8004021A);
        case 33:
            return static_cast<HRESULT>(0x80040212);
        case 34:
        case 110:
            return static_cast<HRESULT>(0x8004020F);
        case 56:
            return static_cast<HRESULT>(0x80040222);
        case 67:
        case 100:
            return static_cast<HRESULT>(0x80030070);
        case 70:
            return static_cast<HRESULT>(0x80040237);
        case 72:
            return static_cast<HRESULT>(0x8004020C);
        case 94:
            return static_cast<HRESULT>(0x80040208);
        case 99:
            // This result and the one for 111 have the top bit clear, so they are success HRESULTs
            // and a plain failure test lets them through.
            return static_cast<HRESULT>(0x0004021F);
        case 111:
            return static_cast<HRESULT>(0x00040224);
        case 114:
        case 115:
            return static_cast<HRESULT>(0x80040225);
        case 120:
            return static_cast<HRESULT>(0x8000FFFF);
        case 124:
        case 125:
        case 126:
            return static_cast<HRESULT>(0x80040228);
        case 137:
            return static_cast<HRESULT>(0x80040244);
        default:
            return fallback;
    }
}

// Not a full inverse of TESKfromVENGcode. Codes 8, 28 and 51 all become 0x8007000E, which comes
// back as 8, and many results have no case here. 27 to 29 and 31 survive the round trip only if
// stream was set.
S32 TESKtoVENGcode(HRESULT code, S32 fallback) {
    // Compared as unsigned, so that negative HRESULTs match the hex labels.
    switch (static_cast<U32>(code)) {
        case 0:
            return 0;
        case 0x80004002:
            return 2;
        case 0x80040229:
            return 27;
        case 0x8004022A:
            return 28;
        case 0x8004022B:
            return 29;
        case 0x8004022C:
            return 31;
        case 0x8007000E:
            return 8;
        case 0x80070057:
            return 13;
        default:
            // The fallback is narrowed to 16 signed bits: -1 stays -1, but 70000 comes back as
            // 4464.
            return static_cast<S16>(fallback);
    }
}

// The top bit of the input does not decide success: 0x20700003 gives the failure 0x80040204, while
// 0xA070FF8C gives the success 0x00040224. Test the result, not the input.
HRESULT TESKfromVDScode(U32 code, HRESULT fallback) {
    U32 r;
    switch (code) {
        case 0:
            r = 0;
            break;
        case 0x20700003:
            r = 0x80040204;
            break;
        case 0x20700005:
            r = 0x0004022E;
            break;
        case 0x20700006:
            r = 0x00040230;
            break;
        case 0x20700007:
            r = 0x00040243;
            break;
        case 0x2070FF8F:
            r = 0x0004021E;
            break;
        case 0x2070FF90:
            r = 0x0004021D;
            break;
        case 0xA070FF82:
            r = 0x80040247;
            break;
        case 0xA070FF83:
            r = 0x80040246;
            break;
        case 0xA070FF84:
            r = 0x80040245;
            break;
        case 0xA070FF8C:
            r = 0x00040224;
            break;
        case 0xA070FF8E:
            r = 0x8004022F;
            break;
        case 0xA070FF91:
            r = 0x8004022D;
            break;
        case 0xA070FF92:
            r = 0x80040220;
            break;
        case 0xA070FF93:
        case 0xA070FF94:
            r = 0x8000FFFF;
            break;
        case 0xA070FF96:
            r = 0x8004020D;
            break;
        case 0xA070FF97:
            r = 0x8004020C;
            break;
        case 0xA070FF98:
            r = 0x80040216;
            break;
        case 0xA070FF99:
            r = 0x8007000E;
            break;
        case 0xA070FF9A:
            r = 0x80070057;
            break;
        default:
            // Unlisted codes return the fallback as given, without the narrowing that
            // TESKtoVENGcode applies.
            return fallback;
    }
    return static_cast<HRESULT>(r);
}

}  // extern "C"
