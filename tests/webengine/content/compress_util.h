// Makes gzip and zlib-wrapped deflate bodies for the decoding and typing tests.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace content_test {

// The values are zlib's window-bits argument: 15 selects a 32 KiB window with a zlib header, and
// adding 16 asks for a gzip wrapper instead.
enum class Wrap { Gzip = 31, Zlib = 15 };

inline std::string compress(const std::string& plain, Wrap wrap) {
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, static_cast<int>(wrap), 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The bound is asked for after deflateInit2 because it depends on the stream's settings. A
    // single Z_FINISH call must fit everything in this buffer.
    std::string out(deflateBound(&s, plain.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&s, Z_FINISH);
    // The stream is released before the result is checked, so the throw leaks nothing; total_out
    // stays readable in s.
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    return out;
}

inline std::string gzip(const std::string& plain) {
    return compress(plain, Wrap::Gzip);
}
inline std::string zlibWrapped(const std::string& plain) {
    return compress(plain, Wrap::Zlib);
}

// Text that compresses poorly enough to span many inflate blocks.
inline std::string varied(size_t n) {
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    while (s.size() < n) {
        // The fixed seed makes each run produce the same text.
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

}  // namespace content_test
