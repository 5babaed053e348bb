// Reads a fuzz input front to back as the choices of a target: bytes, small
// numbers and pieces of text. Past the end every read answers zero or empty, so a
// target never needs to ask how much is left before it takes something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return byte() & 1; }
    // A number below `bound` (bound > 0), from one byte or two.
    size_t below(size_t bound) {
        size_t v = byte();
        if (bound > 256) v = v << 8 | byte();
        return v % bound;
    }
    template <class T>
    T number() {
        T v{};
        uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    // Up to `n` bytes.
    std::string_view take(size_t n) {
        size_t k = n < left() ? n : left();
        std::string_view out(reinterpret_cast<const char*>(data_) + pos_, k);
        pos_ += k;
        return out;
    }
    // A piece whose length (below `limit`) comes first.
    std::string_view piece(size_t limit) { return take(below(limit)); }
    // Everything up to `stop` (consumed, not returned), or the rest.
    std::string_view until(char stop) {
        std::string_view rest = take(left());
        size_t at = rest.find(stop);
        if (at == std::string_view::npos) return rest;
        pos_ -= rest.size() - at - 1;
        return rest.substr(0, at);
    }
    std::string_view rest() { return take(left()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
