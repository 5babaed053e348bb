// The entry point, the class factory and the object life, seen through
// DllGetClassObject only.
#include <chrono>
#include <thread>

#include "quarantine/cellarn/CellarnTestSupport.h"
#include "support/WaitUntil.h"

using namespace cellarn_test;

namespace {

// A made-up id that has to be refused like any class the library does not serve.
const GUID kUnknownClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Used by two tables with different meanings of iid: the first asks the class object for it, the
// second the instance that the factory makes.
struct FactoryCase {
    const char* what;
    const GUID* clsid;
    const GUID* iid;
    HRESULT expected;
};

TEST(CellarnFactory, DllGetClassObjectTable) {
    // The scanner and virus data loader classes have a factory here, yet the instance table
    // further down shows that those factories refuse to make an object. Success at this step does
    // not promise an instance.
    const FactoryCase cases[] = {
        {"engine class", &ZELMOR_CLASSID_TESK, &IID_IClassFactory, ZELMOR_E_NOINTERFACE},
        {"unknown class", &kUnknownClass, &IID_IClassFactory, ZELMOR_E_NOINTERFACE},
        {"full store", &ZELMOR_CLSID_CELLARN, &IID_IClassFactory, ZELMOR_S_OK},
        {"save-only store", &ZELMOR_CLSID_CELLARN_SAVE, &CELLARN_IID_IUNKNOWN, ZELMOR_S_OK},
        {"virus data loader", &ZELMOR_CLSID_VIRUS_DATA_LOADER, &IID_IClassFactory, ZELMOR_S_OK},
        {"scanner", &ZELMOR_CLSID_SCANNER, &IID_IClassFactory, ZELMOR_S_OK},
        {"cloud", &ZELMOR_CLSID_TESKCLOUD, &IID_IClassFactory, ZELMOR_S_OK},
        {"factory for a store interface", &ZELMOR_CLSID_CELLARN, &ZELMOR_IID_SAFESAVE,
         ZELMOR_E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value, so the null check in the failure branch passes only if the
        // call itself wrote null.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &out), c.expected) << c.what;
        if (c.expected == ZELMOR_S_OK) {
            ASSERT_NE(out, nullptr) << c.what;
            // The save-only row asks for the plain unknown interface, but LockServer is still
            // called through the result, so both ids have to give the same factory table.
            auto* f = static_cast<IVeskClassFactory2*>(out);
            // The lock is not counted as a reference: the Release that follows still returns 0.
            EXPECT_EQ(f->lpVtbl->LockServer(f, 1), ZELMOR_S_OK) << c.what;
            EXPECT_EQ(f->lpVtbl->Release(f), 0) << c.what;
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
    }
    void* out = nullptr;
    // Each call leaves out one of the three pointers; a null is reported as an invalid argument,
    // even with a class and interface that are otherwise served.
    EXPECT_EQ(DllGetClassObject(nullptr, &IID_IClassFactory, &out), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(DllGetClassObject(&ZELMOR_CLSID_CELLARN, nullptr, &out), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(DllGetClassObject(&ZELMOR_CLSID_CELLARN, &IID_IClassFactory, nullptr),
              ZELMOR_E_INVALIDARG);
}

class CellarnObjects : public CellarnTest {};

TEST_F(CellarnObjects, CreateInstanceTable) {
    // The full class gives out save, restore and admin directly. The save-only class refuses
    // restore at creation, so its limit does not depend on a later QueryInterface.
    const FactoryCase cases[] = {
        {"full, unknown", &ZELMOR_CLSID_CELLARN, &CELLARN_IID_IUNKNOWN, ZELMOR_S_OK},
        {"full, save", &ZELMOR_CLSID_CELLARN, &ZELMOR_IID_SAFESAVE, ZELMOR_S_OK},
        {"full, restore", &ZELMOR_CLSID_CELLARN, &ZELMOR_IID_SAFERESTORE, ZELMOR_S_OK},
        {"full, admin", &ZELMOR_CLSID_CELLARN, &ZELMOR_IID_SAFEADMIN, ZELMOR_S_OK},
        {"full, an interface it lacks", &ZELMOR_CLSID_CELLARN, &ZELMOR_IID_SAFEITEM,
         ZELMOR_E_NOINTERFACE},
        {"save-only, save", &ZELMOR_CLSID_CELLARN_SAVE, &ZELMOR_IID_SAFESAVE, ZELMOR_S_OK},
        {"save-only, restore", &ZELMOR_CLSID_CELLARN_SAVE, &ZELMOR_IID_SAFERESTORE,
         ZELMOR_E_NOINTERFACE},
        {"scanner", &ZELMOR_CLSID_SCANNER, &CELLARN_IID_IUNKNOWN, ZELMOR_E_NOINTERFACE},
        {"virus data loader", &ZELMOR_CLSID_VIRUS_DATA_LOADER, &CELLARN_IID_IUNKNOWN,
         ZELMOR_E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(createInstance(*c.clsid, *c.iid, &out), c.expected) << c.what;
        if (c.expected == ZELMOR_S_OK) {
            ASSERT_NE(out, nullptr) << c.what;
            auto* u = static_cast<IVeskUnknown2*>(out);
            // A new object has exactly one reference, whichever interface was asked for, so the
            // first Release has to return 0.
            EXPECT_EQ(u->lpVtbl->Release(u), 0) << c.what;
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
    }
}

TEST_F(CellarnObjects, CreateInstanceRefusesAggregationAndNullArguments) {
    void* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(&ZELMOR_CLSID_CELLARN, &IID_IClassFactory, &factory), ZELMOR_S_OK);
    // The Ref gives the factory back even when a later assertion ends the test.
    Ref<IVeskClassFactory2> f(static_cast<IVeskClassFactory2*>(factory));
    void* out = reinterpret_cast<void*>(1);
    // Its address is only a non-null outer pointer. There is no object behind it, so the factory
    // has to refuse before it calls through the pointer.
    int outer = 0;
    EXPECT_EQ(f->lpVtbl->CreateInstance(f.get(), &outer, &CELLARN_IID_IUNKNOWN, &out),
              ZELMOR_CLASS_E_NOAGGREGATION);
    // A refused aggregation clears the result, which was 1 before the call.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f->lpVtbl->CreateInstance(f.get(), nullptr, nullptr, &out), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(f->lpVtbl->CreateInstance(f.get(), nullptr, &CELLARN_IID_IUNKNOWN, nullptr),
              ZELMOR_E_INVALIDARG);
}

TEST_F(CellarnObjects, SaveOnlyObjectOffersOnlyTheSaveInterface) {
    Ref<ISafeSave> s = make<ISafeSave>(ZELMOR_CLSID_CELLARN_SAVE, ZELMOR_IID_SAFESAVE);
    ASSERT_TRUE(s);
    // QueryInterface has to keep the same limit as creation; otherwise a holder of the save
    // interface could reach restore, admin or the options from it.
    for (const GUID* iid : {&ZELMOR_IID_SAFERESTORE, &ZELMOR_IID_SAFEADMIN, &ZELMOR_IID_CONFIG}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(s->lpVtbl->QueryInterface(s.get(), iid, &out), ZELMOR_E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // The plain unknown interface is not part of the limit.
    EXPECT_TRUE(query<IVeskUnknown2>(s.get(), CELLARN_IID_IUNKNOWN));
}

TEST_F(CellarnObjects, ReleasingAPartWithoutReferencesChangesNothing) {
    Ref<ISafeAdmin> admin = makeAdmin();
    ASSERT_TRUE(admin);
    // The temporary Ref ends with this statement and takes its reference along. The raw pointer
    // stays valid only because admin still holds the object that this part belongs to.
    IVeskUnknown2* unknown =
        query<IVeskUnknown2>(admin.get(), CELLARN_IID_IUNKNOWN).get();  // released again here
    ASSERT_NE(unknown, nullptr);
    // Each part keeps a count of its own. This one is at zero, so the call returns an error code
    // and must not take away the reference that admin holds.
    EXPECT_EQ(unknown->lpVtbl->Release(unknown), ZELMOR_E_NOINTERFACE);
    // The object is still whole: its admin part works.
    EXPECT_EQ(admin->lpVtbl->CreateBin(admin.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
}

TEST_F(CellarnObjects, PartsShareTheObjectCount) {
    Ref<ISafeAdmin> admin = makeAdmin();
    ASSERT_TRUE(admin);
    // release() hands the reference over to the raw pointer, so the test itself has to give it
    // back with the Release at the end.
    IVeskUnknown2* restore = query<IVeskUnknown2>(admin.get(), ZELMOR_IID_SAFERESTORE).release();
    ASSERT_NE(restore, nullptr);
    admin.reset();  // the restore part alone keeps the object
    // The same pointer seen through its full interface; the first entries of the table are those
    // of the unknown interface, so both views can be used.
    auto* r = reinterpret_cast<ISafeRestore*>(restore);
    // A bin that was never made gives the could-not-open code, which shows that the request still
    // runs after admin is gone.
    EXPECT_EQ(r->lpVtbl->OpenBin(r, bin_.c_str(), "missing"), ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    // Zero means that the reference dropped by admin.reset() was not counted here any more.
    EXPECT_EQ(restore->lpVtbl->Release(restore), 0);
}

::testing::AssertionResult waitForThreads(int expected) {
    // Polls until the count is exactly the expected one or the limit passes, because a finished
    // thread can still be counted for a moment.
    return zelmor_test::waitUntil([&] { return threadCount() == expected; },
                                  zelmor_test::kHangLimit, "the worker thread to leave");
}

TEST_F(CellarnObjects, FullObjectsShareOneWorkerThatStopsAfterTheLastRelease) {
    // Measured before the first object, so other threads of the process do not matter. With a base
    // of 1, the counts read below are 2, 2, 2, then 1 after the last release, and 2 again.
    const int base = threadCount();
    Ref<ISafeAdmin> first = makeAdmin();
    ASSERT_TRUE(first);
    EXPECT_EQ(threadCount(), base + 1);
    // A save-only object holds a full object of its own, on the same worker.
    Ref<ISafeSave> second = make<ISafeSave>(ZELMOR_CLSID_CELLARN_SAVE, ZELMOR_IID_SAFESAVE);
    ASSERT_TRUE(second);
    EXPECT_EQ(threadCount(), base + 1);
    first.reset();
    // A release that stops the worker does so before it returns; a stopped worker would
    // fail this request instead of running it.
    EXPECT_EQ(second->lpVtbl->OpenBin(second.get(), bin_.c_str(), "missing"),
              ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    EXPECT_EQ(threadCount(), base + 1);
    second.reset();
    // The old worker has to be gone before the next object is made; otherwise it could be counted
    // together with the new one, giving base + 2.
    EXPECT_TRUE(waitForThreads(base));
    // A new object starts a new worker.
    Ref<ISafeAdmin> third = createdBin();
    EXPECT_EQ(threadCount(), base + 1);
}

}  // namespace
