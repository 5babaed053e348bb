// A filter that can describe the HTTP exchange it carries. Elements that carry no
// HTTP throw WebEngineException from these queries with a fixed text.
#pragma once

#include "webengine/Filter.h"
#include "webengine/Message.h"
#include "webengine/URI.h"

namespace QOV {

class Transaction : public Filter {
  public:
    virtual URI getUri() const = 0;
    virtual Message* getRequest() = 0;
    virtual Message* getResponse() = 0;
    virtual const Message* getRequest() const;
    virtual const Message* getResponse() const;
};

}  // namespace QOV
