// One engine filters one intercepted connection. Until the business-logic helper
// can choose a protocol chain from the first bytes, both directions wait in a
// cache; then the cached bytes move into the chain and the cache is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "webengine/base/Filter.h"
#include "webengine/qov_web_engine.h"

namespace QOV {

class BusinessLogicHelper;

class WebEngine final : public Filter {
  public:
    WebEngine();
    ~WebEngine() override;
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    // Reached from the flat functions on every call into the engine: inline, and
    // without a virtual call through this class.
    Flow& left() override { return *m_client; }
    Flow& right() override { return *m_server; }
    using Filter::left;
    using Filter::right;

    void scan_result(uint32_t token, const ScanResults& results);
    void setAddress(const char* text);
    static void setMagicPath(const char* path);
    void registerLYRIPCallback(QOVLYRIPLookupFn fn, void* context);
    void registerLYRUrlCallback(QOVLYRUrlLookupFn fn, void* context);
    void registerScanCallback(QOVScanContentFn fn, void* context, uint64_t maximum);
    void registerBlockCallback(QOVBlockFn fn, void* context);
    void registerTranslateCallback(QOVTranslateFn fn, void* context);
    bool isBroken() const;
    // The connection's chain has stepped aside for good and holds none of its bytes.
    bool isPassedThrough() const;
    BusinessLogicHelper& BLHelper();

    class Impl;
    class LeftHand;
    class RightHand;

  private:
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<LeftHand> m_left;
    std::unique_ptr<RightHand> m_right;
    Flow* m_client = nullptr;  // the two hands above
    Flow* m_server = nullptr;
};

}  // namespace QOV
