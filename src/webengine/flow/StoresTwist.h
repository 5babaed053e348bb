// A hand over two stores: input goes to one, output comes from the other. The
// stores are not owned. They are held by their own type: a tunnel's every piece
// passes here, and the questions asked of the stores are answered inline.
#pragma once

#include "webengine/base/Flow.h"
#include "webengine/flow/FlowStore.h"

namespace QOV {

class StoresTwist : public Flow {
  public:
    StoresTwist() = default;
    StoresTwist(FlowStore* inStore, FlowStore* outStore)
        : m_inStore(inStore), m_outStore(outStore) {}

    // A null argument leaves that store as it was.
    void setStores(FlowStore* inStore, FlowStore* outStore);

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override { return bytesAvailable() != 0; }
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    FlowStore* m_inStore = nullptr;
    FlowStore* m_outStore = nullptr;
};

}  // namespace QOV
