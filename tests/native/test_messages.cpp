// The solver's diagnostics (line layouts, the D21.13 real field, fatal
// messages), the machine constants and the integer packing.

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_capture.h"
#include "solver/solver.h"
#include "solver_binding.h"
#include "support/boundary.h"
#include "support/error.h"

namespace {

using tovi::test::compiled_warnings;
using tovi::test::console_lines;
using tovi::test::console_text;
using Lines = std::vector<std::string>;

// The message routines on the solver state in force, with a private
// record's lines handed to the console right after each message.
void xerrwx(const char* msg, int nmes, int nerr, int level, int ni, int i1, int i2, int nr,
            double r1, double r2)
{
    // An Error thrown inside the lambda has to come out of reporting, and the lines written before
    // it must still reach the console: the level-2 tests catch the Error first and then read the
    // console.
    tovi::test::reporting([&] {
        tovi::xerrwx(tovi::test::solver_state(), msg, nmes, nerr, level, ni, i1, i2, nr, r1, r2);
    });
}

// With the defaults a call prints the text line alone and returns. A test that wants a value line
// passes ni = 1 together with i1; i2 and the reals cannot be given here.
void solver_message(const char* text, int nmes, int nerr, int level = 1, int ni = 0, int i1 = 0)
{
    tovi::test::reporting([&] {
        tovi::solver_message(tovi::test::solver_state(), text, nmes, nerr, level, ni, i1);
    });
}

// The capture and the print flag are shared between tests, so both are put into a known state
// before each test of this fixture.
class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This runs once per test, not once per table row, so tests that loop over cases and
        // compare the whole console clear the capture again in the loop.
        tovi::test::reset_capture();
        tovi::test::solver_settings().print_flag = 1;
    }
    // Some tests set the flag to 0. MessageSettings, at the end, uses no fixture and expects to
    // find 1, so the flag must be put back even when a test fails.
    void TearDown() override { tovi::test::solver_settings().print_flag = 1; }
};

// A heap buffer of exactly `width` characters (no terminator), so that the
// address sanitizer reports any read beyond what the caller provided.
std::vector<char> exact_buffer(const std::string& text, std::size_t width)
{
    // Starting from blanks gives a short text its padding, and the min cuts a long one.
    // string::copy adds no terminator, so "note" with width 4 gives just those four characters.
    std::vector<char> buffer(width, ' ');
    text.copy(buffer.data(), std::min(text.size(), width));
    return buffer;
}

void xerrwx_values(int ni, int i1, int i2, int nr, double r1, double r2)
{
    // The text has 10 characters, so two blanks fill it up to 12, which is three whole groups of
    // four. That is why the expected text line ends in two blanks.
    std::vector<char> text = exact_buffer("value test", 12);
    xerrwx(text.data(), 12, 1, 1, ni, i1, i2, nr, r1, r2);
}

// 80 distinct characters: where a printed text ends shows how many were read.
const std::string source =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+,-./:;<=>";

// The count is rounded up to a multiple of four and then capped at 60: 5 gives 8, 50 gives 52, and
// 61 would give 64 but stays at 60. The buffer is as long as the part shown, so reading one more
// group would run past its end.
TEST_F(Messages, TextLineShowsWholeGroupsOfFourUpToSixty)
{
    struct Case {
        int nmes;
        std::size_t buffer;  // characters the caller provides
        std::size_t shown;   // characters the line must show after its blank
    };
    const Case cases[] = {
        {1, 4, 4},
        {4, 4, 4},
        {5, 8, 8},
        {30, 32, 32},
        {40, 40, 40},
        {50, 52, 52},
        {60, 60, 60},
        {61, 60, 60},
        {75, 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("nmes " + std::to_string(c.nmes));
        tovi::test::reset_capture();
        std::vector<char> text = exact_buffer(source, c.buffer);
        xerrwx(text.data(), c.nmes, 1, 1, 0, 0, 0, 0, 0.0, 0.0);
        EXPECT_EQ(console_text(), " " + source.substr(0, c.shown) + "\n");
    }
}

TEST_F(Messages, TextLineIsEmptyWithoutCharacters)
{
    // A zero or negative count still produces a line, but an empty one without the usual leading
    // blank, and the value line follows as normal.
    for (int nmes : {0, -4}) {
        tovi::test::reset_capture();
        xerrwx("ignored", nmes, 1, 1, 1, 7, 0, 0, 0.0, 0.0);
        EXPECT_EQ(console_text(), "\n      in above message,  i1 =         7\n");
    }
}

// ni and nr are judged independently, and just 1 and 2 select a line. With ni = 3 and nr = 1 the
// integer line is missing but the r1 line is still printed.
TEST_F(Messages, ValueLinesFollowTheTextInOrder)
{
    const std::string text = " value test  ";
    const std::string i1_line = "      in above message,  i1 =        42";
    const std::string i1_i2_line = "      in above message,  i1 =        42   i2 =        -7";
    const std::string r1_line = "      in above message,  r1 =  0.1000000000000D+01";
    // The line with two reals has the shorter lead "in above,", unlike the other three value
    // lines, so the expected strings cannot share one prefix.
    const std::string r1_r2_line =
        "      in above,  r1 =  0.1000000000000D+01   r2 = -0.2500000000000D+00";
    struct Case {
        int ni;
        int nr;
        Lines expected;
    };
    const Case cases[] = {
        {0, 0, {text}},
        {1, 0, {text, i1_line}},
        {2, 0, {text, i1_i2_line}},
        {3, 0, {text}},
        {-1, 0, {text}},
        {0, 1, {text, r1_line}},
        {0, 2, {text, r1_r2_line}},
        {0, 3, {text}},
        {1, 2, {text, i1_line, r1_r2_line}},
        {2, 1, {text, i1_i2_line, r1_line}},
        {3, 1, {text, r1_line}},
        {2, 3, {text, i1_i2_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ni " + std::to_string(c.ni) + ", nr " + std::to_string(c.nr));
        tovi::test::reset_capture();
        xerrwx_values(c.ni, 42, -7, c.nr, 1.0, -0.25);
        EXPECT_EQ(console_lines(), c.expected);
        // The expected lines carry no line ends, so the newline that closes the last line is
        // checked on the raw text.
        EXPECT_EQ(console_text().back(), '\n');
    }
}

TEST_F(Messages, IntegerFieldsAreTenWideAndStarredWhenTooWide)
{
    struct Case {
        int value;
        const char* field;
    };
    // -123456789 takes exactly ten characters and so is the tightest negative value here that
    // still prints; one more character turns the whole field into stars.
    const Case cases[] = {
        {0, "         0"},
        {-123456789, "-123456789"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "**********"},  // 11 characters do not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tovi::test::reset_capture();
        xerrwx_values(2, c.value, c.value, 0, 0.0, 0.0);
        const std::string field = c.field;
        // Index 0 is the text line and index 1 the value line. The same value goes into i1 and i2,
        // so both fields are checked at once.
        EXPECT_EQ(console_lines().at(1),
                  "      in above message,  i1 =" + field + "   i2 =" + field);
    }
}

// Expected fields worked out by hand from the exact binary value of each
// double: 13 significant digits rounded to nearest, the exponent of the
// leading digit after the point, D and two digits, or a signed three-digit
// exponent without the letter.
TEST_F(Messages, RealFieldsHaveTheD21Point13Form)
{
    struct Case {
        double value;
        const char* field;
    };
    // A field is 2 + 2 + 13 + 4 = 21 characters: two lead positions, "0.", the digits and the
    // exponent. A minus sign takes the second lead position. 123.456 is 0.123456 times 10^3, hence
    // D+03. Negative zero keeps its sign.
    const Case cases[] = {
        {1.0, "  0.1000000000000D+01"},
        {-1.0, " -0.1000000000000D+01"},
        {0.0, "  0.0000000000000D+00"},
        {-0.0, " -0.0000000000000D+00"},
        {0.5, "  0.5000000000000D+00"},
        {123.456, "  0.1234560000000D+03"},
        {-123.456, " -0.1234560000000D+03"},
        {1.0 / 3.0, "  0.3333333333333D+00"},
        {2.0 / 3.0, "  0.6666666666667D+00"},
        {0x1p-52, "  0.2220446049250D-15"},  // 2.2204460492503130808e-16
        // Ties in decimal are not ties in binary: 0.99999999999995 is stored
        // as 0.99999999999995000400, above the midpoint, and carries into the
        // exponent; 0.12345678901235 is stored as 0.12345678901234999336,
        // below it, and must not be rounded twice.
        {0.99999999999995, "  0.1000000000000D+01"},
        {9.99999999999995, "  0.1000000000000D+02"},
        {0.12345678901235, "  0.1234567890123D+00"},
        {-0.99999999999995, " -0.1000000000000D+01"},
        // Around the switch to three exponent digits.
        {1e98, "  0.1000000000000D+99"},
        {1e99, "  0.1000000000000+100"},  // 0.99999999999999996734e99 carries
        {1e-100, "  0.1000000000000D-99"},
        {1e-101, "  0.1000000000000-100"},
        {1e300, "  0.1000000000000+301"},
        {-1e300, " -0.1000000000000+301"},
        {1e-300, "  0.1000000000000-299"},
        {0x1.fffffffffffffp+1023, "  0.1797693134862+309"},
        {0x1p-1022, "  0.2225073858507-307"},
        {0x1p-1074, "  0.4940656458412-323"},  // smallest subnormal
        {std::numeric_limits<double>::quiet_NaN(), "                  NaN"},
        {std::numeric_limits<double>::infinity(), "             Infinity"},
        {-std::numeric_limits<double>::infinity(), "            -Infinity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        tovi::test::reset_capture();
        xerrwx_values(0, 0, 0, 1, c.value, 0.0);
        const std::string field = c.field;
        // This checks the table itself: a mistyped expected field stops the test here instead of
        // looking like a formatting error.
        ASSERT_EQ(field.size(), 21u);
        EXPECT_EQ(console_lines().at(1), "      in above message,  r1 =" + field);
    }
}

TEST_F(Messages, PrintFlagZeroSilencesEverything)
{
    tovi::test::solver_settings().print_flag = 0;
    // The text has 29 characters, but a count of 30 is read as 32, so the buffer must hold 32.
    std::vector<char> text = exact_buffer("lsoda--  istate (=i1) illegal", 32);
    EXPECT_NO_THROW(xerrwx(text.data(), 30, 1, 1, 2, 1, 2, 2, 1.0, 2.0));
    EXPECT_EQ(console_text(), "");
}

TEST_F(Messages, LevelTwoEndsTheCallWithTheMessageText)
{
    // The text has 45 characters and the count of 50 is read as 52. The console line therefore
    // ends in seven blanks, while the Error carries the text without them.
    const std::string text = "lsoda--  run aborted.. apparent infinite loop";
    const std::string expected =
        "solver stopped the run (message 303): lsoda--  run aborted.. apparent infinite loop";
    for (int print_flag : {1, 0}) {
        SCOPED_TRACE("print_flag " + std::to_string(print_flag));
        tovi::test::reset_capture();
        tovi::test::solver_settings().print_flag = print_flag;
        std::vector<char> buffer = exact_buffer(text, 52);
        try {
            xerrwx(buffer.data(), 50, 303, 2, 0, 0, 0, 0, 0.0, 0.0);
            // ADD_FAILURE records the failure without throwing, so the catch below is not involved
            // and the remaining checks still run.
            ADD_FAILURE() << "a level-2 message returned";
        } catch (const tovi::Error& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
        // With the flag at 0 nothing is printed, yet the Error is still thrown with the full text:
        // the flag governs output, not whether the run stops.
        EXPECT_EQ(console_text(), print_flag ? " " + text + "       \n" : "");
    }
}

TEST_F(Messages, LevelTwoThroughTheBoundaryEndsOnlyTheCall)
{
    // The two leading blanks stay on the console, where the line's own blank makes them three, but
    // are dropped from the error text.
    std::vector<char> buffer = exact_buffer("  fatal with a value", 20);
    try {
        // Inside guard the Error arrives as CallEnded, the test host's way of ending a call. The
        // value line is expected too, so it must be written before the call ends.
        tovi::guard([&] { xerrwx(buffer.data(), 20, 42, 2, 1, 9, 0, 0, 0.0, 0.0); });
        ADD_FAILURE() << "the call was not ended";
    } catch (const tovi::test::CallEnded& ended) {
        EXPECT_EQ(std::string(ended.what()), "solver stopped the run (message 42): fatal with a value");
    }
    EXPECT_EQ(console_lines(),
              (Lines{"   fatal with a value", "      in above message,  i1 =         9"}));

    // Without any text the message number alone identifies it.
    try {
        // An empty text also drops the colon after the message number. There is no guard here, so
        // the plain Error is caught.
        xerrwx("", 0, 7, 2, 0, 0, 0, 0, 0.0, 0.0);
        ADD_FAILURE() << "a level-2 message returned";
    } catch (const tovi::Error& error) {
        EXPECT_EQ(std::string(error.what()), "solver stopped the run (message 7)");
    }
}

TEST_F(Messages, OtherLevelsReturn)
{
    for (int level : {0, 1, 3, -2}) {
        std::vector<char> text = exact_buffer("note", 4);
        EXPECT_NO_THROW(xerrwx(text.data(), 4, 1, level, 0, 0, 0, 0, 0.0, 0.0));
    }
    // The loop does not clear the capture, so the four levels leave four identical lines.
    EXPECT_EQ(console_lines(), Lines(4, " note"));
}

// solver_message pads an unpadded text itself; the texts are heap copies of
// exactly their length so that an over-read is reported.
TEST_F(Messages, SolverMessagePadsToWholeGroups)
{
    struct Case {
        std::string text;
        int nmes;
        std::string line;
    };
    // "short" with a count of 75 is capped at 60, giving 5 characters and 55 blanks. An empty text
    // with a count of 8 gives the leading blank plus 8 more. A text longer than its count is cut.
    const Case cases[] = {
        {"lsoda--  istate (=i1) illegal", 30, " lsoda--  istate (=i1) illegal   "},
        {"lsoda--  tout (=r1) behind t (=r2)", 40, " lsoda--  tout (=r1) behind t (=r2)      "},
        {"short", 75, " short" + std::string(55, ' ')},
        {"", 8, std::string(9, ' ')},
        {"cut after eight", 8, " cut afte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tovi::test::reset_capture();
        std::vector<char> text(c.text.begin(), c.text.end());
        // The terminator is the last readable byte, and it marks where the text ends and the
        // padding has to start.
        text.push_back('\0');
        solver_message(text.data(), c.nmes, 1, 1, 1, 3);
        EXPECT_EQ(console_lines(), (Lines{c.line, "      in above message,  i1 =         3"}));
    }
}

TEST_F(Messages, SolverMessageDefaultsAndFatalLevel)
{
    solver_message("lsoda--  repeated occurrences of illegal input", 50, 302);
    EXPECT_EQ(console_text(), " lsoda--  repeated occurrences of illegal input      \n");
    EXPECT_THROW(solver_message("lsoda--  run aborted.. apparent infinite loop", 50, 303, 2),
                 tovi::Error);
}

TEST(MachineConstants, MatchTheIeeeDoubleValues)
{
    EXPECT_EQ(tovi::d1mach(1), std::numeric_limits<double>::min());
    EXPECT_EQ(tovi::d1mach(1), 2.2250738585072014e-308);
    EXPECT_EQ(tovi::d1mach(2), std::numeric_limits<double>::max());
    EXPECT_EQ(tovi::d1mach(2), 1.7976931348623157e+308);
    // Epsilon is 2^-52, the gap between 1 and the next double; constant 3 is half of it, 2^-53,
    // and constant 4 is epsilon itself.
    EXPECT_EQ(tovi::d1mach(3), std::numeric_limits<double>::epsilon() / 2);
    EXPECT_EQ(tovi::d1mach(3), 1.1102230246251565e-16);
    EXPECT_EQ(tovi::d1mach(4), std::numeric_limits<double>::epsilon());
    EXPECT_EQ(tovi::d1mach(4), 2.220446049250313e-16);
    // log10(2) = 0.30102999566398119521...; the neighbouring doubles lie
    // 5.3e-17 and 5.8e-17 away from it, this one 2.8e-18.
    EXPECT_EQ(tovi::d1mach(5), 0.3010299956639812);
    EXPECT_LT(std::fabs(tovi::d1mach(5) - 0.30102999566398119521), 1e-17);
}

TEST(MachineConstants, IndexOutOfBoundsWarnsThenEndsTheCall)
{
    struct Case {
        int index;
        const char* field;
    };
    // The index field is five wide: -9999 just fills it, and 123456 with its six digits becomes
    // stars.
    const Case cases[] = {
        {0, "    0"},
        {6, "    6"},
        {-1, "   -1"},
        {-9999, "-9999"},
        {123456, "*****"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        tovi::test::reset_capture();
        const std::string text =
            std::string("D1MACH(I): I =") + c.field + ", is out of bounds.";
        // The warning arrives blank-filled to 250 characters, while the error that ends the call
        // has the bare text, so two expected strings are needed.
        std::string padded = text;
        padded.resize(250, ' ');

        try {
            tovi::guard([&] { tovi::d1mach(c.index); });
            ADD_FAILURE() << "d1mach returned for a bad index";
        } catch (const tovi::test::CallEnded& ended) {
            EXPECT_EQ(std::string(ended.what()), text);
        }
        // A count of one in each pass relies on reset_capture clearing the warnings as well. The
        // assertion also protects the indexing that follows.
        ASSERT_EQ(compiled_warnings().size(), 1u);
        EXPECT_EQ(compiled_warnings()[0], padded);
        EXPECT_EQ(console_text(), "");
    }
    EXPECT_THROW(tovi::d1mach(6), tovi::Error);
}

TEST(IntegerPacking, ShiftsBy24BitsAndWraps)
{
    struct Case {
        int b, c, d;
        int a1, a;
    };
    // a1 = b*2^24 + c and a = a1*2^24 + d, both modulo 2^32, read as signed.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0, 1, 5, 1, 16777221},
        // 2^24*16777218 = 2^48 + 2^25, which wraps to 2^25 = 33554432.
        {1, 2, 3, 16777218, 33554435},
        // 255*2^24 = 0xFF000000 = -16777216; shifting it again leaves 0.
        {255, 0, 0, -16777216, 0},
        {-1, 0, 0, -16777216, 0},
        // 2^24 - 1 = 0x00FFFFFF; shifted it becomes 0xFF000000.
        {1, -1, 0, 16777215, -16777216},
        {0, 0, INT_MIN, 0, INT_MIN},
        {0, 128, 0, 128, INT_MIN},  // 128*2^24 = 2^31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.b) + " " + std::to_string(c.c) + " " + std::to_string(c.d));
        // 99 is not an expected result in any row, so an output that i1mcry left unwritten would
        // show up.
        int a = 99;
        int a1 = 99;
        tovi::i1mcry(&a, &a1, c.b, c.c, c.d);
        EXPECT_EQ(a1, c.a1);
        EXPECT_EQ(a, c.a);
    }
}

TEST(MessageSettings, StartPrintingToUnitSix)
{
    // These values are read as the earlier tests leave them, with no reset here, so a test that
    // changes the settings has to restore them.
    EXPECT_EQ(tovi::test::solver_settings().print_flag, 1);
    EXPECT_EQ(tovi::test::solver_settings().print_unit, 6);
}

}  // namespace
