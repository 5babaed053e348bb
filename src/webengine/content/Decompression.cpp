#include "webengine/content/Decompression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Zelmor {

struct Decompression::impl {
    z_stream stream;
};

namespace {

std::string typeName(int type) {
    switch (type) {
        case Decompression::GZIP:
            return "GZIP";
        case Decompression::DEFLATE:
            return "DEFLATE";
        default:
            return "unknown compression type (" + std::to_string(type) + ")";
    }
}

}  // namespace

Decompression::Decompression(Type type) {
    if (type != GZIP && type != DEFLATE)
        throw DecompressionException("Unable to create " + typeName(type) + " implementation");
    impl_ = std::make_unique<impl>();
    std::memset(&impl_->stream, 0, sizeof impl_->stream);
    // 31: gzip header and trailer; 15: zlib header and trailer (raw deflate is refused).
    int rc = inflateInit2(&impl_->stream, type == GZIP ? 31 : 15);
    if (rc != Z_OK) throw DecompressionException("inflateInit failed (" + std::to_string(rc) + ")");
}

Decompression::~Decompression() {
    if (impl_) inflateEnd(&impl_->stream);
}

void Decompression::setInput(const char* data, size_t length) {
    // zlib counts input in 32 bits; bodies handed to typing are far smaller.
    impl_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    impl_->stream.avail_in = data ? static_cast<uInt>(length > UINT_MAX ? UINT_MAX : length) : 0;
}

bool Decompression::needsInput() const {
    return impl_->stream.avail_in == 0;
}

size_t Decompression::readOutput(char* buf, size_t capacity) {
    if (!buf || capacity == 0) return 0;
    z_stream& s = impl_->stream;
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = static_cast<uInt>(capacity > UINT_MAX ? UINT_MAX : capacity);
    uInt before = s.avail_out;
    int rc = inflate(&s, Z_NO_FLUSH);
    switch (rc) {
        case Z_NEED_DICT:
        case Z_STREAM_ERROR:
        case Z_DATA_ERROR:
        case Z_MEM_ERROR:
            throw DecompressionException("Error during inflate (" + std::to_string(rc) + ")");
        default:
            break;  // Z_OK, Z_STREAM_END and Z_BUF_ERROR (no progress) are not faults
    }
    return before - s.avail_out;
}

void decode_common(const char* data, size_t length, std::string& out, Decompression::Type type,
                   size_t limit) {
    std::string decoded;
    try {
        Decompression d(type);
        d.setInput(data, length);
        char block[1024];
        while (decoded.size() < limit) {
            size_t want = std::min(sizeof block, limit - decoded.size());
            size_t n = d.readOutput(block, want);
            if (n == 0) break;
            decoded.append(block, n);
        }
    } catch (const DecompressionException&) {
        // Keep what came out before the fault; a decoder that could not be made
        // gives nothing, which the caller reports as failed decoding.
    }
    out = std::move(decoded);
}

void decode_gzip(const char* data, size_t length, std::string& out) {
    decode_common(data, length, out, Decompression::GZIP);
}

void decode_deflate(const char* data, size_t length, std::string& out) {
    decode_common(data, length, out, Decompression::DEFLATE);
}

}  // namespace Zelmor
