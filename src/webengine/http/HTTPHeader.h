// The header block of an HTTP message: takes bytes up to the blank line that ends
// it, keeps the block as raw lines so that it passes on unchanged, and answers
// field queries without regard to the case of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webengine/base/InPlace.h"
#include "webengine/base/Message.h"

namespace QOV {

class HTTPHeader : public Message {
  public:
    HTTPHeader();
    ~HTTPHeader() override;
    HTTPHeader(const HTTPHeader&) = delete;
    HTTPHeader& operator=(const HTTPHeader&) = delete;

    bool needsInput() const override;
    // Takes bytes up to and including the end of the block; the rest is left.
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;

    // The fields the engine itself asks of every message: their lines are noted
    // as they are stored, and asking for one by its id compares no name.
    enum class Field : uint8_t {
        kHost,
        kContentLength,
        kTransferEncoding,
        kConnection,
        kUpgrade,
        kContentType,
        kContentEncoding,
        kContentDisposition,
    };

    bool isMetadataComplete() const override;
    bool hasField(const std::string& name) const override;
    bool hasField(Field field) const;
    size_t fieldCount(Field field) const;
    std::string getFieldValue(Field field) const;
    bool fieldValueView(Field field, std::string_view& value, std::string& spare) const;
    size_t fieldCount(const std::string& name) const override;
    // All values of the name in order, joined by ",".
    std::string getFieldValue(const std::string& name) const override;
    // Whether the name has a field line. Its value (as getFieldValue gives it) is
    // then set in value: read in place when it is one line, the usual case, and
    // otherwise joined into spare.
    bool fieldValueView(const std::string& name, std::string_view& value, std::string& spare) const;
    // All values of the name as a server that accepts folded lines reads them:
    // each fold (a line break and the blanks that begin the next line) is one
    // space. getFieldValue keeps a fold's blanks as they came.
    std::string foldedFieldValue(const std::string& name) const;
    void setFieldValue(const std::string& name, const std::string& value) override;
    // Allowed only before anything was handed out.
    void deleteField(const std::string& name) override;
    std::string headers() const override;

    // The block's lines and what is noted of them; the source file's helpers
    // read it.
    struct Impl;

  private:
    std::string joinedFieldValue(const std::string& name, bool foldAsSpace) const;
    // Defined where Impl is: only the source file reads it.
    Impl& impl();
    const Impl& impl() const;

    // The block's state lives in the object: every message has a header, and a
    // block of its own would be one more to take and give back per message.
    InPlace<352, 8> m_state;
};

}  // namespace QOV
