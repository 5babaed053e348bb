/*
 * Turns a list of byte patterns into the flat tables that feed() walks. The build grows a trie in
 * nested vectors, renumbers its states breadth first, then packs children and pattern ids into
 * arrays indexed by per-state offsets. A last breadth-first walk fills the failure links, the
 * dictionary links and the full rows. That walk already calls step() on the tables, so offsets and
 * edges must be complete before it starts.
 */
#include "tesk/Matcher.h"

#include <algorithm>
#include <utility>

namespace tesk {

void Matcher::build(const std::vector<std::string_view>& patterns) {
    // The trie first, with unsorted child lists; the root's children in a table.
    std::vector<std::vector<std::pair<unsigned char, uint32_t>>> kids(1);
    std::vector<uint32_t> rootKid(256, kNone);
    std::vector<std::vector<uint32_t>> own(1);
    std::vector<uint32_t> depth(1, 0);
    lengths_.assign(patterns.size(), 0);
    for (uint32_t id = 0; id < patterns.size(); ++id) {
        std::string_view p = patterns[id];
        lengths_[id] = static_cast<uint32_t>(p.size());
        // An empty pattern gets length 0 and no state, but still uses up its id, so the ids of
        // later patterns do not shift.
        if (p.empty()) continue;
        uint32_t s = 0;
        for (unsigned char c : p) {
            uint32_t next = kNone;
            if (s == 0) {
                next = rootKid[c];
            } else {
                for (auto& [b, t] : kids[s])
                    if (b == c) {
                        next = t;
                        break;
                    }
            }
            if (next == kNone) {
                next = static_cast<uint32_t>(kids.size());
                kids.emplace_back();
                own.emplace_back();
                depth.push_back(depth[s] + 1);
                if (s == 0)
                    rootKid[c] = next;
                else
                    kids[s].emplace_back(c, next);
            }
            s = next;
        }
        // Equal patterns end in the same state, which keeps all their ids, so feed() reports every
        // duplicate.
        own[s].push_back(id);
    }
    // The root's children lived only in the table so far; without this copy the numbering below
    // would reach nothing but the root.
    for (unsigned c = 0; c < 256; ++c)
        if (rootKid[c] != kNone) kids[0].emplace_back(static_cast<unsigned char>(c), rootKid[c]);

    // Number the states breadth first, so that the states with full rows (depth 0
    // and 1) are exactly the first ones and need no table of their own.
    {
        for (auto& k : kids) std::sort(k.begin(), k.end());
        std::vector<uint32_t> order{0}, newId(kids.size(), 0);
        // The list grows while it is walked, hence the index instead of an iterator. With "ab" and
        // "b" the new numbers are 0 for the root, 1 for "a", 2 for "b" and 3 for "ab".
        for (size_t qi = 0; qi < order.size(); ++qi)
            for (auto& [b, t] : kids[order[qi]]) order.push_back(t);
        for (size_t i = 0; i < order.size(); ++i) newId[order[i]] = static_cast<uint32_t>(i);
        std::vector<std::vector<std::pair<unsigned char, uint32_t>>> k2(kids.size());
        std::vector<std::vector<uint32_t>> o2(kids.size());
        std::vector<uint32_t> d2(kids.size());
        for (size_t old = 0; old < kids.size(); ++old) {
            uint32_t id = newId[old];
            for (auto& [b, t] : kids[old]) k2[id].emplace_back(b, newId[t]);
            o2[id] = std::move(own[old]);
            d2[id] = depth[old];
        }
        kids = std::move(k2);
        own = std::move(o2);
        depth = std::move(d2);
    }

    const size_t n = kids.size();
    fail_.assign(n, 0);
    // step() compares against this count during the build, so a value left by an earlier build
    // would make it read rows not yet written.
    denseCount_ = 0;
    dictLink_.assign(n, kNone);
    hasOutput_.assign(n, 0);
    edgeStart_.assign(n + 1, 0);
    for (size_t s = 0; s < n; ++s) {
        std::sort(kids[s].begin(), kids[s].end());
        // Running sums: the children of s lie from edgeStart_[s] up to, not including,
        // edgeStart_[s + 1]. A leaf has two equal offsets.
        edgeStart_[s + 1] = edgeStart_[s] + static_cast<uint32_t>(kids[s].size());
    }
    edgeByte_.clear();
    edgeTarget_.clear();
    edgeByte_.reserve(edgeStart_[n]);
    edgeTarget_.reserve(edgeStart_[n]);
    for (size_t s = 0; s < n; ++s)
        for (auto& [b, t] : kids[s]) {
            edgeByte_.push_back(b);
            edgeTarget_.push_back(t);
        }
    ownStart_.assign(n + 1, 0);
    ownIds_.clear();
    for (size_t s = 0; s < n; ++s) {
        ownStart_[s + 1] = ownStart_[s] + static_cast<uint32_t>(own[s].size());
        ownIds_.insert(ownIds_.end(), own[s].begin(), own[s].end());
    }

    // Breadth first, so that every failure target (shallower) is finished before
    // the states that lean on it. States of depth 0 and 1 get full rows.
    dense_.clear();
    std::vector<uint32_t> queue{0};
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        uint32_t s = queue[qi];
        if (depth[s] <= 1) {  // s == denseCount_: breadth-first numbering
            size_t row = static_cast<size_t>(s) * 256;
            dense_.resize(row + 256);
            // A depth 1 state fails to the root, so its row begins as a copy of the root's, and
            // its own children then overwrite their entries.
            for (unsigned c = 0; c < 256; ++c)
                dense_[row + c] = s == 0 ? 0 : dense_[static_cast<size_t>(fail_[s]) * 256 + c];
            for (auto& [b, t] : kids[s]) dense_[row + b] = t;
            denseCount_ = s + 1;
        }
        for (auto& [b, t] : kids[s]) {
            // The root's children must fail to 0 by hand: stepping the root on b would give t
            // itself, and a dictionary link to itself would never end. For "ab" and "b", state 3
            // steps from the root on 'b' to state 2, so "ab" also reports "b".
            fail_[t] = s == 0 ? 0 : step(fail_[s], b);
            uint32_t f = fail_[t];
            dictLink_[t] = ownStart_[f + 1] > ownStart_[f] ? f : dictLink_[f];
            hasOutput_[t] = (ownStart_[t + 1] > ownStart_[t]) || dictLink_[t] != kNone;
            queue.push_back(t);
        }
    }
    // The root never reports (empty patterns are ignored).
    dictLink_[0] = kNone;
    firstBytes_.clear();
    startsPattern_.fill(false);
    // With no usable pattern the root's row is all 0, both stay empty and skipAtRoot goes straight
    // to the end.
    for (unsigned c = 0; c < 256; ++c)
        if (dense_.size() >= 256 && dense_[c] != 0) {
            firstBytes_.push_back(static_cast<unsigned char>(c));
            startsPattern_[c] = true;
        }
}

}  // namespace tesk
