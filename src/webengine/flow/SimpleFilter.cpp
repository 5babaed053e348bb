/*
 * Carries bytes both ways through two FlowStores, each the input of one hand and the output of the
 * other. Nothing is parsed, so the queries about the exchange throw.
 */
#include "webengine/flow/SimpleFilter.h"

#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/flow/StoresTwist.h"

namespace QOV {

// The twists hold the addresses of a and b, so this object must never be copied or moved.
struct SimpleFilter::SimpleFilterImpl : Pooled {
    FlowStore a;  // client to server
    FlowStore b;  // server to client
    StoresTwist left{&a, &b};
    StoresTwist right{&b, &a};
};

SimpleFilter::SimpleFilter() : m_impl(std::make_unique<SimpleFilterImpl>()) {}
SimpleFilter::~SimpleFilter() = default;

Flow& SimpleFilter::left() {
    return m_impl->left;
}
Flow& SimpleFilter::right() {
    return m_impl->right;
}

URI SimpleFilter::getUri() const {
    throw WebEngineException("Not implemented");
}
Message* SimpleFilter::getRequest() {
    throw WebEngineException("Not implemented");
}
Message* SimpleFilter::getResponse() {
    throw WebEngineException("Not implemented");
}

}  // namespace QOV
