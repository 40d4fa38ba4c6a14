// The propensities of a network in a complete binary tree of partial sums.
//
// Leaves hold the propensities a_0 ... a_{M-1}; every inner node holds the
// sum of its two children, so the root is the total a_0 + ... + a_{M-1}.
// Changing a propensity rewrites the log2 M nodes above it, and choosing
// the reaction of an event walks from the root to a leaf. Both cost
// O(log M) whatever the other propensities are.
//
// An event changes a fixed set of leaves (the reactions that read a species
// it changes), so the inner nodes to rewrite after it are fixed too:
// ancestors() lists them once per reaction, each node once and children
// before parents, and recompute() rewrites them. Nodes of one level do not
// depend on each other, so the processor overlaps their sums.
//
// Inner nodes are always recomputed from their children, never adjusted by
// differences, so the sums carry no rounding error from earlier events: the
// total after any number of updates is the same number that a fresh tree of
// the current propensities holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace tovi {

class SumTree {
public:
    explicit SumTree(std::size_t leaves) : width_(1)
    {
        while (width_ < leaves)
            width_ *= 2;
        node_.assign(2 * width_, 0.0);
    }

    double total() const { return node_[1]; }
    double leaf(std::size_t i) const { return node_[width_ + i]; }

    // Sets leaf i without touching the sums above it; rebuild(), or
    // recompute() of its ancestors, restores them.
    void set_leaf(std::size_t i, double value) { node_[width_ + i] = value; }

    void rebuild()
    {
        for (std::size_t i = width_ - 1; i >= 1; --i)
            node_[i] = node_[2 * i] + node_[2 * i + 1];
    }

    // The inner nodes above the given leaves, each once, in decreasing order
    // of index: a node's children (2i, 2i + 1) always come before it.
    std::vector<std::size_t> ancestors(const int* leaves, std::size_t count) const
    {
        std::vector<std::size_t> nodes;
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t at = (width_ + static_cast<std::size_t>(leaves[k])) / 2; at >= 1;
                 at /= 2)
                nodes.push_back(at);
        }
        std::sort(nodes.begin(), nodes.end(), std::greater<std::size_t>());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        return nodes;
    }

    // Rewrites the listed inner nodes from their children, in list order.
    void recompute(const std::size_t* nodes, std::size_t count)
    {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = nodes[k];
            node_[at] = node_[2 * at] + node_[2 * at + 1];
        }
    }

    // The leaf whose interval of the cumulative sums holds u, for
    // 0 <= u <= total() and total() > 0. A leaf of propensity zero is never
    // chosen, even when rounding leaves u at or beyond a subtree's sum: a
    // right subtree whose sum is zero is never entered (its left sibling
    // then equals the parent's sum, which is positive).
    std::size_t select(double u) const
    {
        std::size_t at = 1;
        while (at < width_) {
            const std::size_t left = 2 * at;
            if (u < node_[left] || node_[left + 1] <= 0.0) {
                at = left;
            } else {
                u -= node_[left];
                at = left + 1;
            }
        }
        return at - width_;
    }

private:
    std::size_t width_;         // leaves of the full tree: the least power of two >= M
    std::vector<double> node_;  // node_[1] the root, children of i at 2i and 2i + 1
};

}  // namespace tovi
