// Work-array lengths: the Newton area, the history needs of both methods, and
// the totals the driver checks lrw and liw against.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "solver/solver.h"

namespace {

TEST(WorkLengths, MatchHandComputedNeeds)
{
    struct Case {
        const char* what;
        int n, hist_rows, jt, ml, mu, mxordn, mxords;
        int newton_area, adams_need, bdf_need, lenrw, leniw;
    };
    // M = n*n + 2 (full) or (2ml + mu + 1)*n + 2 (band); N_A = 20 + (mxordn+1)*r;
    // N_B = 20 + (mxords+1)*r + M; lenrw = max(N_A, N_B) + 3n; leniw = 20 + n.
    const Case cases[] = {
        {"one equation", 1, 1, 1, 0, 0, 12, 5, 3, 33, 29, 36, 21},
        {"small full, Adams dominates", 3, 3, 1, 0, 0, 12, 5, 11, 59, 49, 68, 23},
        {"band widths ignored for full", 3, 3, 2, 5, 9, 12, 5, 11, 59, 49, 68, 23},
        {"full, BDF dominates", 10, 10, 2, 0, 0, 12, 5, 102, 150, 182, 212, 30},
        {"full, reduced orders", 10, 10, 2, 0, 0, 4, 2, 102, 70, 152, 182, 30},
        {"band with jacfn", 10, 10, 4, 2, 1, 12, 5, 62, 150, 142, 180, 30},
        {"diagonal band", 10, 10, 5, 0, 0, 12, 5, 12, 150, 92, 180, 30},
        {"widest band, order 1", 8, 8, 5, 7, 7, 1, 1, 178, 36, 214, 238, 28},
        {"band, reduced orders", 6, 6, 4, 1, 2, 3, 2, 32, 44, 70, 88, 26},
        // After a call with istate 3 lowered neq from 5 to 3 the history
        // keeps its 5 rows; the Newton area and the vectors follow n.
        {"history wider than n", 3, 5, 2, 0, 0, 12, 5, 11, 85, 61, 94, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tovi::WorkLengths lengths =
            tovi::work_lengths(c.n, c.hist_rows, c.jt, c.ml, c.mu, c.mxordn, c.mxords);
        EXPECT_EQ(lengths.newton_area, c.newton_area);
        EXPECT_EQ(lengths.adams_need, c.adams_need);
        EXPECT_EQ(lengths.bdf_need, c.bdf_need);
        EXPECT_EQ(lengths.lenrw, c.lenrw);
        EXPECT_EQ(lengths.leniw, c.leniw);
    }
}

// The integration wrapper sizes its arrays as lrw = neq*(neq + 15) + 22 and
// liw = neq + 20 for jt 2 with the default orders. The closed form for that
// case is lenrw = max(20 + 13n, 22 + 6n + n^2) + 3n, and n^2 + 15n + 22
// exceeds both branches (by n^2 - n + 2 and by 6n) for every n.
TEST(WorkLengths, WrapperArraysAlwaysSufficeForJt2)
{
    for (int n = 1; n <= 100; ++n) {
        SCOPED_TRACE("n " + std::to_string(n));
        const tovi::WorkLengths lengths = tovi::work_lengths(n, n, 2, 0, 0, 12, 5);
        EXPECT_EQ(lengths.lenrw, std::max(20 + 13 * n, 22 + 6 * n + n * n) + 3 * n);
        const int wrapper_lrw = n * (n + 15) + 22;
        const int wrapper_liw = n + 20;
        EXPECT_GE(wrapper_lrw, lengths.lenrw);
        EXPECT_GE(wrapper_liw, lengths.leniw);
    }
}

}  // namespace
