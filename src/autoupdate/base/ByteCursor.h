// Reading a binary record's fields in order (the catalogue, a share helper's reply):
// every read either yields all it asks for or fails and leaves the cursor where it was,
// so a short record is told apart from a complete one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace autoupdate {

class ByteCursor {
  public:
    explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}
    bool take(size_t n, std::string_view& out) {
        if (bytes_.size() - pos_ < n) return false;
        out = bytes_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    // In this machine's byte order (a record written by a program on the same machine).
    template <typename T>
    bool native(T& v) {
        std::string_view b;
        if (!take(sizeof v, b)) return false;
        memcpy(&v, b.data(), sizeof v);
        return true;
    }
    // Little-endian, whatever this machine's order (files that travel).
    bool u8(uint8_t& v) { return little(v); }
    bool u16(uint16_t& v) { return little(v); }
    bool u32(uint32_t& v) { return little(v); }

  private:
    template <typename T>
    bool little(T& v) {
        std::string_view b;
        if (!take(sizeof v, b)) return false;
        v = 0;
        for (size_t i = sizeof v; i-- > 0;) v = static_cast<T>(v << 8 | static_cast<uint8_t>(b[i]));
        return true;
    }

    std::string_view bytes_;
    size_t pos_ = 0;
};

}  // namespace autoupdate
