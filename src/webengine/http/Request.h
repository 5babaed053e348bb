// An HTTP request read from the client's stream: request line, then a header
// block and, where its framing fields give one, a body. Every byte is relayed
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webengine/base/InPlace.h"
#include "webengine/base/Message.h"

namespace QOV {

extern const char* const kHTTPProtocolOneOne;   // "http/1.1"
extern const char* const kHTTPProtocolOneZero;  // "http/1.0"
constexpr size_t kMinimumProtocolLength = 7;

class Request : public Message {
  public:
    const Request* asRequest() const override { return this; }
    Request();
    ~Request() override;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

    bool isMetadataComplete() const override;
    bool isBroken() const override;
    bool closesConnection() const override;
    size_t fieldCount(const std::string& name) const override;
    bool hasField(const std::string& name) const override;
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    std::string headers() const override;

    // Whether a Host field was sent; its value is then set in host, read in place
    // where it can be (spare holds it otherwise, each fold of its lines one space).
    bool hostField(std::string_view& host, std::string& spare) const;

    // The request line's words as they were checked; empty until it is complete.
    // They stay valid while the request lives.
    std::string_view getMethod() const;
    // The methods whose exchanges are read apart from the others, told once from
    // the checked request line (in any case); kOther until it is complete.
    enum class Method : uint8_t { kOther, kConnect, kHead, kOptions };
    Method knownMethod() const;
    std::string_view getResource() const;
    std::string_view getProtocol() const;

    // Whether the bytes begin with an HTTP/1.x request line.
    static bool isHTTPRequest(const char* data, size_t len);

  private:
    struct Impl;
    // Defined where Impl is: only the source file reads it.
    Impl& impl();
    const Impl& impl() const;

    // The request's state lives in the object: every exchange has a request, and
    // a block of its own would be one more to take and give back per exchange.
    InPlace<640, 16> m_state;
};

}  // namespace QOV
