// A header block followed by the body its framing fields give: the rest of a
// request after its request line. A request with neither framing field has an
// empty body; a tunnel request has none at all (what follows it is the tunnel).
#pragma once

#include <memory>

#include "webengine/http/HTTPHeader.h"

namespace QOV {

class HTTPMessage : public Message {
  public:
    // oneZero: the message is HTTP/1.0, which has no transfer codings.
    explicit HTTPMessage(bool oneZero = false);
    ~HTTPMessage() override;
    HTTPMessage(const HTTPMessage&) = delete;
    HTTPMessage& operator=(const HTTPMessage&) = delete;

    // Sets how the body is read; only before any input.
    void setBodyRules(bool oneZero, bool hasBody) {
        m_oneZero = oneZero;
        m_hasBody = hasBody;
    }

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

    bool isMetadataComplete() const override;
    bool hasField(const std::string& name) const override;
    size_t fieldCount(const std::string& name) const override;
    bool closesConnection() const override { return m_closesConnection; }
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    std::string headers() const override;
    const HTTPHeader& header() const { return m_header; }

  private:
    void createBody();

    HTTPHeader m_header;
    std::unique_ptr<Flow> m_body;
    bool m_oneZero = false;
    bool m_hasBody = true;
    bool m_closesConnection = false;
    bool m_bodyMade = false;  // the framing was read: m_body is the body, null for none
};

}  // namespace QOV
