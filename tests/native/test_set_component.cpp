// Setting one component of a Gaussian state: its mean takes the value, its
// row and column of the covariance are cleared, and nothing else moves.

#include <gtest/gtest.h>

#include <vector>

#include "problem/set_component.h"

TEST(SetComponent, FixesTheComponentAndKeepsTheRest)
{
    // A 3 x 3 covariance with every entry distinct, column-major.
    std::vector<double> mean = {10.0, 20.0, 30.0};
    std::vector<double> cov = {4.0, 1.0, 0.5,
                               1.0, 9.0, 2.0,
                               0.5, 2.0, 16.0};
    tovi::set_component(mean.data(), cov.data(), 3, 1, 7.0);
    EXPECT_EQ(mean, (std::vector<double>{10.0, 7.0, 30.0}));
    EXPECT_EQ(cov, (std::vector<double>{4.0, 0.0, 0.5,
                                        0.0, 0.0, 0.0,
                                        0.5, 0.0, 16.0}));
    // Setting the last component to 0 clears its row and column only.
    tovi::set_component(mean.data(), cov.data(), 3, 2, 0.0);
    EXPECT_EQ(mean, (std::vector<double>{10.0, 7.0, 0.0}));
    EXPECT_EQ(cov, (std::vector<double>{4.0, 0.0, 0.0,
                                        0.0, 0.0, 0.0,
                                        0.0, 0.0, 0.0}));
}
