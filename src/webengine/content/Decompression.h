// Pull-style inflate of gzip and zlib-wrapped deflate bodies, and whole-buffer
// decoding for content typing. Only zlib's inflate side is used.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace Zelmor {

// Typing looks at most at the first 1024 bytes for words, 512 for a tar header and
// at the offsets the rule file names (all well inside this); decoding further only
// spends memory and time on bytes nobody reads. A small gzip body can expand a
// thousandfold, so the bound is what keeps a hostile body cheap.
inline constexpr size_t kMaxDecodedSize = 16384;

class DecompressionException : public std::runtime_error {
  public:
    explicit DecompressionException(const std::string& message) : std::runtime_error(message) {}
};

class Decompression {
  public:
    enum Type { DEFLATE = 0, GZIP = 1 };

    explicit Decompression(Type type);
    ~Decompression();
    Decompression(const Decompression&) = delete;
    Decompression& operator=(const Decompression&) = delete;

    // The bytes must stay alive while output is read; any unread earlier input is
    // forgotten.
    void setInput(const char* data, size_t length);
    bool needsInput() const;
    // Inflates into buf; 0 when nothing more can come of the input given.
    size_t readOutput(char* buf, size_t capacity);

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

// Decodes a whole buffer in 1024-byte blocks, at most `limit` bytes. A corrupt or
// truncated stream yields what was decoded before the fault; a decoder that cannot
// be made yields nothing (the caller then reports failed decoding).
void decode_common(const char* data, size_t length, std::string& out, Decompression::Type type,
                   size_t limit = kMaxDecodedSize);
void decode_gzip(const char* data, size_t length, std::string& out);
void decode_deflate(const char* data, size_t length, std::string& out);

}  // namespace Zelmor
