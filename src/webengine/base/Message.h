// An HTTP message seen as a flow: its bytes pass through, and its start line and
// header block can be queried once they have arrived. Names and values are byte
// strings; names are matched without regard to case.
#pragma once

#include <string>

#include "webengine/base/Flow.h"

namespace QOV {

class Request;
class Response;

class Message : public Flow {
  public:
    // The message as the HTTP request or response it is, else null: the HTTP model
    // answers for its own types, so that layers below it need not know them.
    virtual const Request* asRequest() const { return nullptr; }
    virtual const Response* asResponse() const { return nullptr; }
    // The start line and the whole header block have arrived.
    virtual bool isMetadataComplete() const = 0;
    virtual bool isBroken() const { return false; }
    virtual bool hasField(const std::string& name) const = 0;
    // Field lines of that name.
    virtual size_t fieldCount(const std::string& name) const { return hasField(name) ? 1 : 0; }
    // Its framing was mended on the way (a Content-Length beside chunked coding was
    // dropped): no later message may follow it on this connection.
    virtual bool closesConnection() const { return false; }
    virtual std::string getFieldValue(const std::string& name) const = 0;
    virtual void setFieldValue(const std::string& name, const std::string& value) = 0;
    virtual void deleteField(const std::string& name) = 0;
    // The header block as text, one stripped line per field line.
    virtual std::string headers() const = 0;
};

}  // namespace QOV
