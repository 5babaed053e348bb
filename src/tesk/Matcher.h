// Every pattern in one pass over the data (Aho-Corasick). States near the root,
// where a scan spends most of its time, carry a full 256-entry transition row;
// deeper states keep their few children sorted and fall back along their failure
// link, which always ends at a full row. A scan therefore costs about one table
// look-up per byte whatever the number of patterns, and the automaton keeps its
// state across calls, so that a file can be fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tesk {

class Matcher {
  public:
    // Pattern i of `patterns` reports as id i; empty patterns are ignored.
    void build(const std::vector<std::string_view>& patterns);

    size_t patternCount() const { return lengths_.size(); }
    size_t patternLength(uint32_t id) const { return lengths_[id]; }

    // Feeds `n` bytes that start at absolute offset `base`; `state` starts at 0 and
    // carries over between calls. `onMatch(id, start)` is called for each
    // occurrence, with the absolute offset of its first byte; returning false stops
    // the feed (feed then answers false).
    template <class F>
    bool feed(uint32_t& state, const unsigned char* data, size_t n, uint64_t base,
              F&& onMatch) const;

  private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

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
};

template <class F>
bool Matcher::feed(uint32_t& state, const unsigned char* data, size_t n, uint64_t base,
                   F&& onMatch) const {
    if (fail_.empty()) return true;
    uint32_t s = state;
    for (size_t i = 0; i < n; ++i) {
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
