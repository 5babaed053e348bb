// The library's entry points: the class factory and the product-version reader.
#include <cstring>
#include <string>

#include "foundation/core/Paths.h"
#include "platform/Strings.h"
#include "tesk/Container.h"
#include "tesk/Engine.h"
#include "tesk/tesk_interface.h"

namespace tesk {
namespace {

struct FactoryObj {
    ComHeader hdr;
    static const GUID* const kTags[];
};
const GUID* const FactoryObj::kTags[] = {&IID_IClassFactory};

// The object is static, so taking and dropping references changes nothing: both functions answer a
// constant 1 for a real factory, and callers must not read that as a live count.
HRESULT facAddRef(void* p) {
    return asObject<FactoryObj>(p) ? 1 : ZELMOR_E_INVALIDARG;
}
HRESULT facRelease(void* p) {
    return asObject<FactoryObj>(p) ? 1 : ZELMOR_E_INVALIDARG;
}
HRESULT facQueryInterface(void* p, REFIID iid, void** out) {
    if (!asObject<FactoryObj>(p) || !iid || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IClassFactory))
        return ZELMOR_E_NOINTERFACE;
    *out = p;
    return ZELMOR_S_OK;
}
// *out is cleared before the remaining checks, so a refused request leaves null there. Only
// ZELMOR_IID_TESK4 is accepted; even IID_IUnknown is turned down.
HRESULT facCreateInstance(void* p, void* outer, REFIID iid, void** out) {
    if (!asObject<FactoryObj>(p) || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (outer) return ZELMOR_CLASS_E_NOAGGREGATION;
    if (!IsEqualGUID(iid, &ZELMOR_IID_TESK4)) return ZELMOR_E_NOINTERFACE;
    EngineObj* e = newEngine();
    if (!e) return ZELMOR_E_OUTOFMEMORY;
    *out = e;
    return ZELMOR_S_OK;
}
HRESULT facLockServer(void* p, S32) {
    return asObject<FactoryObj>(p) ? ZELMOR_S_OK : ZELMOR_E_INVALIDARG;
}

// The order must follow IVeskClassFactory2Vtbl. facAddRef and facRelease share a signature, so
// swapping them would still compile.
const IVeskClassFactory2Vtbl kFactoryVtbl = {facQueryInterface, facAddRef, facRelease,
                                             facCreateInstance, facLockServer};

// The one factory lives as long as the library; its count is not used.
FactoryObj gFactory = {{&kFactoryVtbl, IID_IClassFactory, 1}};

}  // namespace
}  // namespace tesk

using namespace tesk;

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(clsid, &ZELMOR_CLASSID_TESK)) return static_cast<HRESULT>(0x80040111);
    if (!IsEqualGUID(iid, &IID_IClassFactory)) return ZELMOR_E_NOINTERFACE;
    EngineControl c =
        readEngineControl(foundation::paths::get(foundation::paths::Location::VirusData));
    // The control data is read afresh on each call that gets this far. A nonzero classFactory
    // becomes the answer itself, with *out still null; zero lets the factory out.
    if (c.classFactory) return c.classFactory;
    *out = &gFactory;
    return ZELMOR_S_OK;
}

// Answers 1 or 0, not an HRESULT. Both fields are written only after the file has been read and
// parsed, so a failure leaves *out as the caller had it.
extern "C" int getVersionFromDataFile(const char* path, ZelmorProductVersion* out) {
    if (!path || !out) return 0;
    std::string bytes;
    Container c;
    if (!readSmallFile(path, kMaxContainerBytes, bytes) || !parseContainer(bytes, c)) return 0;
    stringToFixedBuffer(out->version, c.version.c_str(), sizeof out->version);
    stringToFixedBuffer(out->suffix, c.suffix.c_str(), sizeof out->suffix);
    return 1;
}
