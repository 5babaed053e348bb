// An HTTP response read from the server's stream: status line, header block and
// the body the response rules give. Every byte is relayed unchanged.
//
// A complete interim response (1xx but 101) of which nothing was handed out yet
// is kept as its bytes in one block: a server may send thousands of them while
// the exchange is held, and the parser's state, sized for a whole response, would
// be kept for each. A query of its fields reads them again from those bytes.
#pragma once

#include <memory>
#include <string>

#include "webengine/base/Message.h"

namespace QOV {

class Transaction;

class Response : public Message {
  public:
    const Response* asResponse() const override { return this; }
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
    void keepWhole(uint64_t maximum) override;
    std::string_view wholeContent() const override;

    bool isMetadataComplete() const override;
    bool hasField(const std::string& name) const override;
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    std::string headers() const override;

    std::string getCode() const;
    // The code as a number, read once with the status line; -1 until then.
    int statusCode() const;
    std::string getDescription() const;

  private:
    struct Impl;
    struct Settled;
    size_t take(const char* data, size_t len);
    // Keeps a complete interim response as its bytes; the parser state goes.
    void settle();
    // Rebuilds the parser state of a settled response from its bytes.
    Impl& inflate() const;

    // Exactly one of the two is set. Both change only in representation under a
    // const query, which reads the same as before.
    mutable std::unique_ptr<Impl> m_impl;
    mutable Settled* m_settled = nullptr;
};

}  // namespace QOV
