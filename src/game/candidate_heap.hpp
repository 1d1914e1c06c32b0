// The priority queue of possible hand-overs in the distribution pass.
//
// Written by hand because the pop order of candidates with exactly equal
// priorities is part of the game's behaviour (it fixes which item moves where
// for a given seed), and the standard heap algorithms leave that order open.
// Array layout: the children of entry i are 2i + 1 and 2i + 2. Only the
// priorities are compared.
#pragma once

#include <cstddef>
#include <vector>

#include "../vocab.hpp"

namespace tessar {

struct Candidate {
    double priority = 0.0;
    Pos source;
    Pos sink;
};

class CandidateHeap {
public:
    void reserve(size_t n) { entries_.reserve(n); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Candidate>& entries() const { return entries_; }

    // Appends, then moves up while strictly greater than the parent.
    void push(const Candidate& c) {
        entries_.push_back(c);
        sift_up(entries_.size() - 1);
    }

    // Takes the root. The last entry goes to the root's place, sinks all the
    // way to the bottom along the larger child (the right one unless the left
    // is strictly larger), then climbs back while strictly greater than its
    // parent. The heap must not be empty.
    Candidate pop() {
        Candidate top = entries_.front();
        Candidate last = entries_.back();
        entries_.pop_back();
        if (!entries_.empty()) {
            entries_.front() = last;
            sift_up(sift_down_to_bottom(0));
        }
        return top;
    }

private:
    // Moves the entry at pos up while its priority is strictly greater than
    // its parent's.
    void sift_up(size_t pos) {
        Candidate moving = entries_[pos];
        while (pos > 0) {
            const size_t parent = (pos - 1) / 2;
            if (!(moving.priority > entries_[parent].priority)) break;
            entries_[pos] = entries_[parent];
            pos = parent;
        }
        entries_[pos] = moving;
    }

    // Moves the entry at pos down to a leaf, always swapping with the larger
    // child; returns where it ended.
    size_t sift_down_to_bottom(size_t pos) {
        const size_t end = entries_.size();
        Candidate moving = entries_[pos];
        size_t child = 2 * pos + 1;
        while (child + 1 < end) {
            if (!(entries_[child].priority > entries_[child + 1].priority)) ++child;
            entries_[pos] = entries_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child + 1 == end) {
            entries_[pos] = entries_[child];
            pos = child;
        }
        entries_[pos] = moving;
        return pos;
    }

    std::vector<Candidate> entries_;
};

}  // namespace tessar
