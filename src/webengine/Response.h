// An HTTP response read from the server's stream: status line, header block and
// the body the response rules give. Every byte is relayed unchanged.
#pragma once

#include <memory>
#include <string>

#include "webengine/Message.h"

namespace QOV {

class Transaction;

class Response : public Message {
  public:
    // transaction: the exchange that owns the response, whose request method
    // decides whether the response has a body; may be null.
    explicit Response(const Transaction* transaction = nullptr);
    ~Response() override;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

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
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    std::string headers() const override;

    std::string getCode() const;
    std::string getDescription() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
