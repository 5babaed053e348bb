/*
 * Exercises COM-style reference counting, the generic list and the result-code conversions,
 * calling objects through their C function tables. Payload is a counted object that notes its id
 * in a vector when its last reference goes, so a test sees both whether and in which order objects
 * are freed. makeList fills a list whose payloads are held by the list alone; the list tests then
 * step through it, clone it, extend it and release it. Next hands out a further reference with
 * each payload, which the test has to release before the vector can show the payload as freed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ComObjects.h"

namespace {

const GUID kPayloadTag = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// A payload object that records when it is freed.
struct Payload {
    // Must stay the first member: the object's address is cast to IVeskUnknown2, and the generic
    // functions find the table, tag and count there.
    VeskObjectHeader header;
    int id;
    // Borrowed from the test, so the vector has to outlive the payload.
    std::vector<int>* freed;
};

// Frees the object only on a result of exactly 0. A refused release returns an error code, which
// is not 0, and leaves the object alone.
HRESULT payloadRelease(void* self) {
    auto* p = static_cast<Payload*>(self);
    HRESULT left = genericRelease(p, &kPayloadTag);
    if (left == 0) {
        // Recorded before the delete, since id and freed are members of the object itself.
        p->freed->push_back(p->id);
        delete p;
    }
    return left;
}

const IVeskUnknown2Vtbl kPayloadVtbl = {genericQueryInterface, genericAddRef, payloadRelease};

// The new object starts with a count of 1, which belongs to the caller.
Payload* makePayload(int id, std::vector<int>* freed) {
    auto* p = new Payload{{&kPayloadVtbl, kPayloadTag, 1}, id, freed};
    return p;
}

IVeskUnknown2* asUnknown(Payload* p) {
    return reinterpret_cast<IVeskUnknown2*>(p);
}
int idOf(void* p) {
    return static_cast<Payload*>(p)->id;
}
void release(void* p) {
    static_cast<IVeskUnknown2*>(p)->lpVtbl->Release(p);
}

// Builds a list the way the store's enumerators do: write face, append (the list
// takes its own references), drop the creator's references, hand out the read face.
IEnum* makeList(int n, std::vector<int>* freed) {
    genericListHead* head = new_genericListHead();
    void* writer = nullptr;
    // Asking for the write face also puts the write table into the object, which is what makes the
    // cast of lpVtbl in the loop valid.
    EXPECT_EQ(genericListHead_QueryInterface(head, &ZELMOR_IID_GENERIC_LIST_HEAD_WRITE, &writer),
              ZELMOR_S_OK);
    auto* w = static_cast<genericListHead*>(writer);
    for (int i = 1; i <= n; ++i) {
        Payload* p = makePayload(i, freed);
        EXPECT_EQ(
            static_cast<const genericListHeadWriteVtbl*>(w->lpVtbl)->AppendItem(w, asUnknown(p)),
            ZELMOR_S_OK);
        // AppendItem raised the count to 2; this brings it back to 1, so the payload now lives as
        // long as the list keeps it.
        release(p);
    }
    void* reader = nullptr;
    EXPECT_EQ(genericListHead_QueryInterface(w, &ZELMOR_IID_GENERIC_LIST_HEAD, &reader),
              ZELMOR_S_OK);
    // A new head has no references yet: the two queries raise the count to 2 and this leaves 1 for
    // the caller. The read face was asked for last, so its table is the one in place.
    genericListHead_Release(w);
    return static_cast<IEnum*>(reader);
}

TEST(Guid, Equality) {
    GUID copy = IID_IUnknown;
    EXPECT_TRUE(IsEqualGUID(&copy, &IID_IUnknown));
    EXPECT_TRUE(IsEqualGUID(&IID_IUnknown, &IID_IUnknown));
    // Changes a single bit in the last of the 16 bytes, so a comparison that stops early would
    // miss it.
    copy.Data4[7] ^= 1;
    EXPECT_FALSE(IsEqualGUID(&copy, &IID_IUnknown));
    EXPECT_FALSE(IsEqualGUID(nullptr, &IID_IUnknown));
    const unsigned char* bytes =
        reinterpret_cast<const unsigned char*>(&ZELMOR_IID_GENERIC_LIST_HEAD);
    // Integer fields little-endian in memory, as stored identifiers expect.
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[3], 0x21);
    EXPECT_EQ(sizeof(GUID), 16u);
}

TEST(ResultCodes, SeverityAndExactValues) {
    EXPECT_TRUE(ZELMOR_SUCCEEDED(ZELMOR_S_FALSE));
    // Counts as success in spite of its name: severity is in the top bit, not in the wording.
    EXPECT_TRUE(ZELMOR_SUCCEEDED(ZELMOR_TESK_ERROR_CANNOT_SET_OPTION));
    EXPECT_TRUE(ZELMOR_FAILED(ZELMOR_E_INVALIDARG));
    EXPECT_EQ(static_cast<U32>(ZELMOR_TESK_ERROR_SET_FILE_PRIVILIGES), 0x80040306u);
    EXPECT_EQ(static_cast<U32>(ZELMOR_TESK_ERROR_RESTORE_EXISTING), 0x80040308u);
}

TEST(RefCounts, Limits) {
    std::vector<int> freed;
    Payload* p = makePayload(1, &freed);
    // The count stops at 0x7FFFFFFF. One more would turn the signed value negative, and since
    // AddRef returns the count, it would read as an error.
    struct Case {
        S32 start;
        HRESULT addRef;
        S32 after;
    } cases[] = {
        {0, 1, 1},
        {0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF},
        {0x7FFFFFFF, ZELMOR_E_UNEXPECTED, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        // Set directly, as the upper limit is out of reach by calling AddRef.
        p->header.count = c.start;
        EXPECT_EQ(genericAddRef(p), c.addRef);
        EXPECT_EQ(p->header.count, c.after);
    }
    p->header.count = 0;
    EXPECT_EQ(genericRelease(p, &kPayloadTag), 0);  // already 0: stays 0
    EXPECT_EQ(p->header.count, 0);
    EXPECT_EQ(genericAddRef(nullptr), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(genericRelease(nullptr, &kPayloadTag), ZELMOR_E_INVALIDARG);

    // A foreign tag is refused and nothing is freed.
    p->header.count = 1;
    EXPECT_EQ(genericRelease(p, &IID_IUnknown), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(genericListHead_Release(p), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(p->header.count, 1);
    EXPECT_TRUE(freed.empty());

    // A marker that tells an untouched output from a cleared one: an unknown interface leaves it
    // as it is, while a query that fails on the full count sets it to null.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(genericQueryInterface(p, &ZELMOR_IID_GENERIC_LIST_ITEM, &out), ZELMOR_E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(genericQueryInterface(p, &kPayloadTag, &out), ZELMOR_S_OK);
    EXPECT_EQ(out, p);
    EXPECT_EQ(p->header.count, 2);
    p->header.count = 0x7FFFFFFF;
    EXPECT_EQ(genericQueryInterface(p, &IID_IUnknown, &out), ZELMOR_E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    // Back to a single reference, so that the release below frees the payload.
    p->header.count = 1;
    release(p);
    EXPECT_EQ(freed, std::vector<int>{1});
}

TEST(GenericList, NextInSteps) {
    std::vector<int> freed;
    IEnum* e = makeList(3, &freed);
    void* out[2];
    U32 fetched = 9;
    struct Step {
        HRESULT result;
        U32 fetched;
        int first, second;  // ids, 0 = null slot
    } steps[] = {
        {ZELMOR_S_OK, 2, 1, 2},
        {ZELMOR_S_FALSE, 1, 3, 0},
        {ZELMOR_S_FALSE, 0, 0, 0},
    };
    for (const auto& s : steps) {
        // Filled with a junk pointer, so a null slot afterwards proves that Next cleared it: the
        // second call has one item left for two slots and must null the other.
        out[0] = out[1] = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(e->lpVtbl->Next(e, 2, out, &fetched), s.result);
        EXPECT_EQ(fetched, s.fetched);
        EXPECT_EQ(out[0] ? idOf(out[0]) : 0, s.first);
        EXPECT_EQ(out[1] ? idOf(out[1]) : 0, s.second);
        for (void* p : out)
            if (p) release(p);
    }
    EXPECT_EQ(e->lpVtbl->Next(e, 0, out, &fetched), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(e->lpVtbl->Next(e, 1, nullptr, &fetched), ZELMOR_E_INVALIDARG);
    // The references handed out are gone, but the list still holds its own.
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(e->lpVtbl->Release(e), 0);
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
}

TEST(GenericList, SkipAndReset) {
    // Reaching the end already counts as S_FALSE, even if every requested item was there to skip:
    // of 3 items, skipping 3 gives S_FALSE, while skipping 2 gives S_OK with item 3 next.
    struct Case {
        U32 skip;
        HRESULT result;
        int nextId;  // id handed out by the following Next(1), 0 = none
    } cases[] = {
        {3, ZELMOR_S_FALSE, 0},
        {2, ZELMOR_S_OK, 3},
        {5, ZELMOR_S_FALSE, 0},
        {1, ZELMOR_S_OK, 2},
    };
    std::vector<int> freed;
    IEnum* e = makeList(3, &freed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        // Each case needs a fresh start, as the one before left the cursor further on or at the
        // end.
        ASSERT_EQ(e->lpVtbl->Reset(e), ZELMOR_S_OK);
        EXPECT_EQ(e->lpVtbl->Skip(e, c.skip), c.result);
        void* out = nullptr;
        e->lpVtbl->Next(e, 1, &out, nullptr);
        EXPECT_EQ(out ? idOf(out) : 0, c.nextId);
        if (out) release(out);
    }
    EXPECT_EQ(e->lpVtbl->Skip(e, 0), ZELMOR_E_INVALIDARG);
    e->lpVtbl->Release(e);

    IEnum* empty = makeList(0, &freed);
    EXPECT_EQ(empty->lpVtbl->Skip(empty, 1), ZELMOR_S_FALSE);
    empty->lpVtbl->Release(empty);
    // All three come from the first list; the empty one had nothing to free.
    EXPECT_EQ(freed.size(), 3u);
}

TEST(GenericList, CloneOutlivesOriginal) {
    std::vector<int> freed;
    IEnum* e = makeList(3, &freed);
    void* out = nullptr;
    // Moves the cursor past item 1, so the clone can show that it copies the position: it goes on
    // with 2 and 3.
    e->lpVtbl->Next(e, 1, &out, nullptr);
    release(out);
    void* cloneP = nullptr;
    ASSERT_EQ(e->lpVtbl->Clone(e, &cloneP), ZELMOR_S_OK);
    auto* clone = static_cast<IEnum*>(cloneP);

    EXPECT_EQ(e->lpVtbl->Release(e), 0);
    EXPECT_TRUE(freed.empty()) << "cells shared with the clone must survive";

    void* rest[3] = {};
    U32 fetched = 0;
    EXPECT_EQ(clone->lpVtbl->Next(clone, 3, rest, &fetched), ZELMOR_S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(idOf(rest[0]), 2);
    EXPECT_EQ(idOf(rest[1]), 3);
    release(rest[0]);
    release(rest[1]);
    // Leads to item 1, although the clone was made with the cursor already beyond it.
    clone->lpVtbl->Reset(clone);
    EXPECT_EQ(clone->lpVtbl->Next(clone, 1, rest, &fetched), ZELMOR_S_OK);
    EXPECT_EQ(idOf(rest[0]), 1);
    release(rest[0]);

    EXPECT_EQ(clone->lpVtbl->Release(clone), 0);
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}))
        << "every payload released exactly once, in order";
}

TEST(GenericList, FaceSwitchAndAppendList) {
    std::vector<int> freed;
    IEnum* e = makeList(2, &freed);
    e->lpVtbl->AddRef(e);  // a second holder of the read face
    void* w = nullptr;
    ASSERT_EQ(e->lpVtbl->QueryInterface(e, &ZELMOR_IID_GENERIC_LIST_HEAD_WRITE, &w), ZELMOR_S_OK);
    EXPECT_EQ(w, static_cast<void*>(e));
    // The face belongs to the object: the first pointer now appends as well.
    auto* writeTable =
        static_cast<const genericListHeadWriteVtbl*>(static_cast<genericListHead*>(w)->lpVtbl);
    EXPECT_EQ(static_cast<const void*>(e->lpVtbl), static_cast<const void*>(writeTable));
    Payload* p = makePayload(3, &freed);
    EXPECT_EQ(writeTable->AppendItem(e, asUnknown(p)), ZELMOR_S_OK);
    release(p);
    EXPECT_EQ(writeTable->AppendItem(e, nullptr), ZELMOR_E_INVALIDARG);

    // Appending a list to itself doubles it and ends.
    EXPECT_EQ(writeTable->AppendList(e, e), ZELMOR_S_OK);
    // p is still alive after its release because the list holds it; it is refused for being a
    // payload and not a list.
    EXPECT_EQ(writeTable->AppendList(e, p), ZELMOR_E_INVALIDARG);
    void* out[8] = {};
    U32 fetched = 0;
    writeTable->Reset(e);
    EXPECT_EQ(writeTable->Next(e, 8, out, &fetched), ZELMOR_S_FALSE);
    std::vector<int> ids;
    for (U32 i = 0; i < fetched; ++i) {
        ids.push_back(idOf(out[i]));
        release(out[i]);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 1, 2, 3}));

    void* unk = nullptr;
    EXPECT_EQ(writeTable->QueryInterface(e, &kPayloadTag, &unk), ZELMOR_E_NOINTERFACE);
    EXPECT_EQ(writeTable->QueryInterface(e, &IID_IUnknown, &unk), ZELMOR_S_OK);
    // Four references are out: one from makeList, one from AddRef, and one from each of the two
    // successful queries. The refused query added none, so the first release leaves 3.
    EXPECT_EQ(writeTable->Release(e), 3);
    EXPECT_EQ(writeTable->Release(e), 2);
    EXPECT_EQ(writeTable->Release(e), 1);
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(writeTable->Release(e), 0);
    // Each payload was in the list twice, yet is freed once, when the second of its two references
    // goes.
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
}

TEST(GenericList, CellRelease) {
    std::vector<int> freed;
    genericListItem* a = new_genericListItem();
    genericListItem* b = new_genericListItem();
    // The cell takes over the payload's creation reference, so the test does not release it.
    a->payload = asUnknown(makePayload(1, &freed));
    b->payload = asUnknown(makePayload(2, &freed));
    a->next = b;
    // New cells start at 0, so these calls give a count of 1 and b a count of 2. Releasing a frees
    // its payload and drops its hold on b, which leaves b at 1 for the other holder.
    genericListItem_AddRef(a);
    genericListItem_AddRef(b);
    genericListItem_AddRef(b);  // b held by a and by someone else
    EXPECT_EQ(genericListItem_AddRef(a->payload), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(genericListItem_Release(a), 0);
    EXPECT_EQ(freed, std::vector<int>{1});
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(genericListItem_Release(b), 0);
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
}

TEST(Conversions, Table) {
    EXPECT_EQ(convertComponentType(11), 11u);
    EXPECT_EQ(convertComponentType(12), 0u);
    EXPECT_EQ(convertDisinfectionMechanism(10), 10u);
    // Not a plain range check: 10 passes through unchanged, while 14 is translated to a different
    // value.
    EXPECT_EQ(convertDisinfectionMechanism(14), 0x800Cu);
    EXPECT_EQ(convertDisinfectionMechanism(15), 0u);
    // The second argument of TESKfromVENGcode comes back for a code without a mapping, as 31 shows
    // with 0x12345. The stream flag can change the answer: 28 gives 0x8004022A with it and
    // 0x8007000E without.
    struct Case {
        S32 code;
        int stream;
        U32 result;
    } venCases[] = {
        {28, 1, 0x8004022A}, {28, 0, 0x8007000E},  {31, 0, 0x12345}, {67, 0, 0x80030070},
        {99, 0, 0x0004021F}, {137, 1, 0x80040244}, {0, 1, 0},
    };
    for (const auto& c : venCases)
        EXPECT_EQ(static_cast<U32>(TESKfromVENGcode(c.code, 0x12345, c.stream)), c.result)
            << c.code;
    EXPECT_EQ(TESKtoVENGcode(static_cast<HRESULT>(0x8004022C), 5), 31);
    // Only the low 16 bits of the fallback survive, read as signed: 0x18001 becomes 0x8001, which
    // is -32767.
    EXPECT_EQ(TESKtoVENGcode(static_cast<HRESULT>(0x80040216), 0x18001),
              -32767);  // fallback narrowed
    EXPECT_EQ(static_cast<U32>(TESKfromVDScode(0xA070FF94, 7)), 0x8000FFFFu);
    EXPECT_EQ(static_cast<U32>(TESKfromVDScode(0x20700005, 7)), 0x0004022Eu);
    // One off the first code above, so it has no mapping and the fallback 7 is returned.
    EXPECT_EQ(TESKfromVDScode(0xA070FF95, 7), 7);
}

}  // namespace
