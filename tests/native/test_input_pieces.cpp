// The pieces of a model's inputs: which piece holds a time, and how an
// integration over an interval is cut at the breaks, with each piece's
// numbers written before it runs.

#include <gtest/gtest.h>

#include <vector>

#include "lna/input_pieces.h"

namespace {

struct PieceRun {
    double from;
    double to;
    double value;  // the first slot when the run started
};

// Breaks at 1 and 3; one input of three numbers a piece, the value being
// 10, 20 and 30 in the three pieces.
struct Schedule {
    double breaks[2] = {1.0, 3.0};
    double numbers[9] = {10, 0, 1, 20, 0, 1, 30, 0, 3};
    tovi::InputPieces pieces{2, breaks, 3, numbers};

    std::vector<PieceRun> runs(double t, double tout)
    {
        std::vector<PieceRun> out;
        double slots[3] = {-1, -1, -1};
        tovi::advance_through_pieces(&pieces, slots, t, tout, [&](double from, double to) {
            out.push_back({from, to, slots[0]});
        });
        return out;
    }
};

TEST(InputPieces, APieceStartsAtItsBreak)
{
    Schedule s;
    EXPECT_EQ(s.pieces.piece_at(-5.0), 0);
    EXPECT_EQ(s.pieces.piece_at(0.999), 0);
    EXPECT_EQ(s.pieces.piece_at(1.0), 1);
    EXPECT_EQ(s.pieces.piece_at(2.5), 1);
    EXPECT_EQ(s.pieces.piece_at(3.0), 2);
    EXPECT_EQ(s.pieces.piece_at(1e9), 2);
}

TEST(InputPieces, AnIntervalIsCutAtEveryBreakInside)
{
    Schedule s;
    const std::vector<PieceRun> runs = s.runs(0.5, 4.0);
    ASSERT_EQ(runs.size(), 3u);
    const PieceRun expected[] = {{0.5, 1.0, 10}, {1.0, 3.0, 20}, {3.0, 4.0, 30}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].from, expected[i].from) << "run " << i;
        EXPECT_EQ(runs[i].to, expected[i].to) << "run " << i;
        EXPECT_EQ(runs[i].value, expected[i].value) << "run " << i;
    }
}

TEST(InputPieces, BreaksOnTheEndsGiveNoEmptyRuns)
{
    Schedule s;
    // From a break: the piece it starts; to a break: the run ends there.
    std::vector<PieceRun> runs = s.runs(1.0, 3.0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value, 20);
    EXPECT_EQ(runs[0].to, 3.0);
    // Within one piece, and an empty interval, are one run each.
    runs = s.runs(1.5, 2.0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value, 20);
    runs = s.runs(2.0, 2.0);
    ASSERT_EQ(runs.size(), 1u);
}

TEST(InputPieces, WithoutInputsTheIntervalIsOneRun)
{
    std::vector<PieceRun> runs;
    double slot = -1;
    tovi::advance_through_pieces(nullptr, &slot, 0.0, 5.0, [&](double from, double to) {
        runs.push_back({from, to, slot});
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].from, 0.0);
    EXPECT_EQ(runs[0].to, 5.0);
    EXPECT_EQ(slot, -1);  // nothing written
}

}  // namespace
