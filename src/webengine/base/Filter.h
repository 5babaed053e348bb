// A two-sided element: the left flow faces the client (input = client bytes,
// output = bytes for the client), the right flow faces the server.
#pragma once

#include "webengine/base/Flow.h"

namespace QOV {

class Filter : public Pooled {
  public:
    virtual ~Filter();
    virtual Flow& left() = 0;
    virtual const Flow& left() const;
    virtual Flow& right() = 0;
    virtual const Flow& right() const;
};

}  // namespace QOV
