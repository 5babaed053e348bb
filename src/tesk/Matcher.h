// Every pattern in one pass over the data (Aho-Corasick). States near the root,
// where a scan spends most of its time, carry a full 256-entry transition row;
// deeper states keep their few children sorted and fall back along their failure
// link, which always ends at a full row. A scan therefore costs about one table
// look-up per byte whatever the number of patterns, and the automaton keeps its
// state across calls, so that a file can be fed in pieces.
//
// At the root every byte that starts no pattern leads back to the root, so the
// scan skips straight to the next byte that starts one: memchr for a single first
// byte, a 16-byte vector compare for a few, a table for more. Still one pass, and
// exactly the matches of the plain automaton.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tesk {

class Matcher {
  public:
    // Pattern i of `patterns` reports as id i; empty patterns are ignored.
    void build(const std::vector<std::string_view>& patterns);

    // Feeds `n` bytes that start at absolute offset `base`; `state` starts at 0 and
    // carries over between calls. `onMatch(id, start)` is called for each
    // occurrence, with the absolute offset of its first byte; returning false stops
    // the feed (feed then answers false).
    template <class F>
    bool feed(uint32_t& state, const unsigned char* data, size_t n, uint64_t base,
              F&& onMatch) const;

  private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Up to this many distinct first bytes are looked for with vector compares.
    static constexpr size_t kVectorFirstBytes = 4;

    // The index of the first byte at or after `i` that starts a pattern, or `n`.
    size_t skipAtRoot(const unsigned char* d, size_t i, size_t n) const {
        if (firstBytes_.empty()) return n;
        if (firstBytes_.size() == 1) {
            const void* p = memchr(d + i, firstBytes_[0], n - i);
            return p ? static_cast<size_t>(static_cast<const unsigned char*>(p) - d) : n;
        }
        if (firstBytes_.size() <= kVectorFirstBytes) {
            __m128i want[kVectorFirstBytes];
            for (size_t k = 0; k < firstBytes_.size(); ++k)
                want[k] = _mm_set1_epi8(static_cast<char>(firstBytes_[k]));
            for (; i + 16 <= n; i += 16) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
                __m128i hit = _mm_cmpeq_epi8(x, want[0]);
                for (size_t k = 1; k < firstBytes_.size(); ++k)
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, want[k]));
                if (int mask = _mm_movemask_epi8(hit))
                    return i + static_cast<size_t>(__builtin_ctz(mask));
            }
        }
        while (i < n && !startsPattern_[d[i]]) ++i;
        return i;
    }

    uint32_t step(uint32_t s, unsigned char c) const {
        for (;;) {
            if (s < denseCount_) return dense_[static_cast<size_t>(s) * 256 + c];
            uint32_t b = edgeStart_[s], e = edgeStart_[s + 1];
            while (b < e) {  // binary search in the sorted children
                uint32_t m = (b + e) / 2;
                if (edgeByte_[m] < c)
                    b = m + 1;
                else
                    e = m;
            }
            if (b < edgeStart_[s + 1] && edgeByte_[b] == c) return edgeTarget_[b];
            s = fail_[s];
        }
    }

    std::vector<uint32_t> fail_;
    uint32_t denseCount_ = 0;          // states 0 .. denseCount_ - 1 have full rows
    std::vector<uint32_t> dense_;      // their rows of 256 next states
    std::vector<uint32_t> edgeStart_;  // per state (plus one): its children in edge*_
    std::vector<unsigned char> edgeByte_;
    std::vector<uint32_t> edgeTarget_;
    std::vector<uint32_t> ownStart_;  // per state (plus one): ids ending exactly here
    std::vector<uint32_t> ownIds_;
    std::vector<uint32_t> dictLink_;  // nearest state on the failure chain with ids
    std::vector<uint8_t> hasOutput_;
    std::vector<uint32_t> lengths_;
    std::vector<unsigned char> firstBytes_;     // bytes that leave the root
    std::array<bool, 256> startsPattern_ = {};  // the same, as a table
};

template <class F>
bool Matcher::feed(uint32_t& state, const unsigned char* data, size_t n, uint64_t base,
                   F&& onMatch) const {
    if (fail_.empty()) return true;
    uint32_t s = state;
    for (size_t i = 0; i < n; ++i) {
        if (s == 0 && (i = skipAtRoot(data, i, n)) == n) break;
        s = step(s, data[i]);
        if (!hasOutput_[s]) continue;
        for (uint32_t t = s; t != kNone; t = dictLink_[t]) {
            for (uint32_t k = ownStart_[t]; k < ownStart_[t + 1]; ++k) {
                uint32_t id = ownIds_[k];
                if (!onMatch(id, base + i + 1 - lengths_[id])) {
                    state = s;
                    return false;
                }
            }
        }
    }
    state = s;
    return true;
}

}  // namespace tesk
