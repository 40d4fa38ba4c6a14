// The sum tree's selection against a linear scan of the cumulative sums, on
// leaves whose subtree sums all differ, so that a walk that subtracts the
// wrong subtree cannot land on the right leaf by symmetry.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "simulation/sum_tree.h"

namespace {

std::size_t linear_select(const std::vector<double>& leaves, double u)
{
    double cumulative = 0.0;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        cumulative += leaves[i];
        if (u < cumulative)
            return i;
    }
    return leaves.size();
}

TEST(SumTreeSelect, AgreesWithALinearScanInsideEveryInterval)
{
    // Seven leaves (width 8), one of them zero.
    const std::vector<double> leaves = {0.5, 2.0, 0.0, 1.25, 4.0, 0.75, 3.0};
    tovi::SumTree tree(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i)
        tree.set_leaf(i, leaves[i]);
    tree.rebuild();
    EXPECT_EQ(tree.total(), 11.5);

    double start = 0.0;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const double end = start + leaves[i];
        if (leaves[i] > 0.0) {
            for (double fraction : {0.0, 0.3, 0.9}) {
                const double u = start + fraction * leaves[i];
                ASSERT_EQ(linear_select(leaves, u), i);
                EXPECT_EQ(tree.select(u), i) << "u = " << u;
            }
        }
        start = end;
    }
}

}  // namespace
