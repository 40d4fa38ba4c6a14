// Every way a call of the solver can fail or refuse, as seen through its
// interface: the istate it returns, what it leaves in y, t and the work
// arrays, and the exact message lines on the console. Also the repeat guards
// that end the call, and the optional inputs that change the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host_capture.h"
#include "lsoda_problem.h"
#include "solver/solver.h"
#include "support/error.h"

namespace {

const double unit_roundoff = 0x1p-52;

using tovi::test::Problem;

void count_call(double* par)
{
    if (par != nullptr)
        par[0] += 1.0;
}

// y' = -0.7 y.
void decay(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = -0.7 * y[0];
    count_call(par);
}

// y' = y.
void growth(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = y[0];
    count_call(par);
}

// y' = -1: with dyadic step sizes every value of y is exact.
void minus_one(int*, double*, double*, double* ydot, double* par)
{
    ydot[0] = -1.0;
    count_call(par);
}

// y' = 0.
void standstill(int*, double*, double*, double* ydot, double* par)
{
    ydot[0] = 0.0;
    count_call(par);
}

// y1' = y2, y2' = -y1.
void rotation(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = y[1];
    ydot[1] = -y[0];
    count_call(par);
}

// The same rotation a thousand times faster.
void fast_rotation(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = 1000.0 * y[1];
    ydot[1] = -1000.0 * y[0];
    count_call(par);
}

// Two decays of different speed; par[1] and par[2] are their rates.
void two_decays(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = -par[1] * y[0];
    ydot[1] = -par[2] * y[1];
    count_call(par);
}

void robertson(int*, double*, double* y, double* ydot, double*)
{
    ydot[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    ydot[2] = 3e7 * y[1] * y[1];
    ydot[1] = -ydot[0] - ydot[2];
}

// ---- Reading the console ---------------------------------------------------------

// One piece of a message as the solver issues it: the text, then the values
// it carries. A NaN among the reals is a value that is not checked (only its
// presence and layout are).
struct Piece {
    std::string text;
    std::vector<int> ints;
    std::vector<double> reals;
};

std::string trim_right(std::string line)
{
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

int int_field(const std::string& line, const std::string& label)
{
    const std::string::size_type at = line.find(label);
    EXPECT_NE(at, std::string::npos) << label << " missing in: " << line;
    if (at == std::string::npos)
        return 0;
    return std::stoi(line.substr(at + label.size(), 10));
}

// A real in the D21.13 layout, read back.
double real_field(const std::string& line, const std::string& label)
{
    const std::string::size_type at = line.find(label);
    EXPECT_NE(at, std::string::npos) << label << " missing in: " << line;
    if (at == std::string::npos)
        return 0.0;
    std::string field = line.substr(at + label.size(), 21);
    EXPECT_EQ(field.size(), 21u) << line;
    std::replace(field.begin(), field.end(), 'D', 'E');
    return std::strtod(field.c_str(), nullptr);
}

void expect_real(double printed, double expected, const std::string& line)
{
    if (std::isnan(expected))
        return;
    // 13 significant digits are printed.
    EXPECT_NEAR(printed, expected, 1e-12 * std::fabs(expected)) << line;
}

// The console holds exactly these pieces, in this order, each with the
// value lines its counts call for.
void expect_messages(const std::vector<Piece>& pieces)
{
    const std::vector<std::string> lines = tovi::test::console_lines();
    std::size_t k = 0;
    auto next = [&]() -> std::string {
        if (k >= lines.size()) {
            ADD_FAILURE() << "console ended early, after " << k << " lines";
            return std::string();
        }
        return lines[k++];
    };
    for (const Piece& piece : pieces) {
        EXPECT_EQ(trim_right(next()), " " + piece.text);
        if (piece.ints.size() == 1) {
            const std::string line = next();
            EXPECT_EQ(line.substr(0, 29), "      in above message,  i1 =");
            EXPECT_EQ(line.size(), 39u) << line;
            EXPECT_EQ(int_field(line, "i1 ="), piece.ints[0]);
        } else if (piece.ints.size() == 2) {
            const std::string line = next();
            EXPECT_EQ(line.substr(0, 29), "      in above message,  i1 =");
            EXPECT_EQ(int_field(line, "i1 ="), piece.ints[0]);
            EXPECT_EQ(int_field(line, "   i2 ="), piece.ints[1]);
        }
        if (piece.reals.size() == 1) {
            const std::string line = next();
            EXPECT_EQ(line.substr(0, 29), "      in above message,  r1 =");
            expect_real(real_field(line, "r1 ="), piece.reals[0], line);
        } else if (piece.reals.size() == 2) {
            const std::string line = next();
            EXPECT_EQ(line.substr(0, 21), "      in above,  r1 =");
            expect_real(real_field(line, "r1 ="), piece.reals[0], line);
            expect_real(real_field(line, "   r2 ="), piece.reals[1], line);
        }
    }
    EXPECT_EQ(k, lines.size()) << "more lines than expected; next: "
                               << (k < lines.size() ? lines[k] : "");
}

class LsodaErrors : public ::testing::Test {
protected:
    void SetUp() override { fresh_state(); }

    // The state blocks as at load, and an empty console.
    static void fresh_state()
    {
        tovi::test::fresh_solver_state();
        tovi::test::reset_capture();
    }
};

// The optional output slots a refused call must leave alone (rwork 11-13,
// 15; iwork 11-16, 19, 20), filled with marks before the call.
void mark_outputs(Problem& p)
{
    for (int k : {11, 12, 13, 15})
        p.rwork[k - 1] = -777.0;
    for (int k : {11, 12, 13, 14, 15, 16, 19, 20})
        p.iwork[k - 1] = -777;
}

void expect_outputs_untouched(const Problem& p)
{
    for (int k : {11, 12, 13, 15})
        EXPECT_EQ(p.rwork[k - 1], -777.0) << "rwork(" << k << ")";
    for (int k : {11, 12, 13, 14, 15, 16, 19, 20})
        EXPECT_EQ(p.iwork[k - 1], -777) << "iwork(" << k << ")";
}

// ---- Illegal input at the first call -----------------------------------------------

struct FirstCallCase {
    const char* name;
    std::function<void(Problem&)> setup;
    std::vector<Piece> messages;
    double tout = 1.0;
    bool writes_tolsf = false;  // rwork(14) is written on the way
};

TEST_F(LsodaErrors, IllegalInputOnAFirstCall)
{
    const double too_close = std::nextafter(1.0, 2.0);
    const double start_tolsf = 200.0 * (unit_roundoff * (1.0 / 1e-20));
    const std::vector<FirstCallCase> cases = {
        {"istate 0", [](Problem& p) { p.istate = 0; }, {{"lsoda--  istate (=i1) illegal", {0}, {}}}},
        {"istate 4", [](Problem& p) { p.istate = 4; }, {{"lsoda--  istate (=i1) illegal", {4}, {}}}},
        {"itask 0", [](Problem& p) { p.itask = 0; }, {{"lsoda--  itask (=i1) illegal", {0}, {}}}},
        {"itask 6", [](Problem& p) { p.itask = 6; }, {{"lsoda--  itask (=i1) illegal", {6}, {}}}},
        {"istate 2 before any first call", [](Problem& p) { p.istate = 2; }, {{"lsoda--  istate .gt. 1 but lsoda not initialized", {}, {}}}},
        {"istate 3 before any first call", [](Problem& p) { p.istate = 3; }, {{"lsoda--  istate .gt. 1 but lsoda not initialized", {}, {}}}},
        {"neq 0", [](Problem& p) { p.neq = 0; }, {{"lsoda--  neq (=i1) .lt. 1", {0}, {}}}},
        {"itol 0", [](Problem& p) { p.itol = 0; }, {{"lsoda--  itol (=i1) illegal", {0}, {}}}},
        {"itol 5", [](Problem& p) { p.itol = 5; }, {{"lsoda--  itol (=i1) illegal", {5}, {}}}},
        {"iopt 2", [](Problem& p) { p.iopt = 2; }, {{"lsoda--  iopt (=i1) illegal", {2}, {}}}},
        {"jt 3", [](Problem& p) { p.jt = 3; }, {{"lsoda--  jt (=i1) illegal", {3}, {}}}},
        {"jt 0", [](Problem& p) { p.jt = 0; }, {{"lsoda--  jt (=i1) illegal", {0}, {}}}},
        {"jt 4 with ml = neq",
         [](Problem& p) {
             p.jt = 4;
             p.iwork[0] = 1;
         },
         {{"lsoda--  ml (=i1) illegal.. .lt.0 or .ge.neq (=i2)", {1, 1}, {}}}},
        {"jt 5 with ml < 0",
         [](Problem& p) {
             p.jt = 5;
             p.iwork[0] = -1;
         },
         {{"lsoda--  ml (=i1) illegal.. .lt.0 or .ge.neq (=i2)", {-1, 1}, {}}}},
        {"jt 5 with mu = neq",
         [](Problem& p) {
             p.jt = 5;
             p.iwork[1] = 1;
         },
         {{"lsoda--  mu (=i1) illegal.. .lt.0 or .ge.neq (=i2)", {1, 1}, {}}}},
        {"ixpr 2",
         [](Problem& p) {
             p.iopt = 1;
             p.iwork[4] = 2;
         },
         {{"lsoda--  ixpr (=i1) illegal", {2}, {}}}},
        {"mxstep < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.iwork[5] = -1;
         },
         {{"lsoda--  mxstep (=i1) .lt. 0", {-1}, {}}}},
        {"mxhnil < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.iwork[6] = -3;
         },
         {{"lsoda--  mxhnil (=i1) .lt. 0", {-3}, {}}}},
        {"mxordn < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.iwork[7] = -1;
         },
         {{"lsoda--  mxordn (=i1) .lt. 0", {-1}, {}}}},
        {"mxords < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.iwork[8] = -2;
         },
         {{"lsoda--  mxords (=i1) .lt. 0", {-2}, {}}}},
        {"h0 against the direction of tout",
         [](Problem& p) {
             p.iopt = 1;
             p.rwork[4] = -0.1;
         },
         {{"lsoda--  tout (=r1) behind t (=r2)", {}, {1.0, 0.0}},
          {"      integration direction is given by h0 (=r1)", {}, {-0.1}}}},
        {"hmax < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.rwork[5] = -1.0;
         },
         {{"lsoda--  hmax (=r1) .lt. 0.0", {}, {-1.0}}}},
        {"hmin < 0",
         [](Problem& p) {
             p.iopt = 1;
             p.rwork[6] = -2.0;
         },
         {{"lsoda--  hmin (=r1) .lt. 0.0", {}, {-2.0}}}},
        // For n = 1, jt 2: lenrw = max(33, 29) + 3 = 36, leniw = 21.
        {"lrw one short", [](Problem& p) { p.lrw = 35; }, {{"lsoda--  rwork length needed, lenrw (=i1), exceeds lrw (=i2)", {36, 35}, {}}}},
        {"liw below the Adams need", [](Problem& p) { p.liw = 19; }, {{"lsoda--  iwork length needed, leniw (=i1), exceeds liw (=i2)", {21, 19}, {}}}},
        {"rtol < 0", [](Problem& p) { p.rtol = {-1e-6}; }, {{"lsoda--  rtol(i1) is r1 .lt. 0.0", {1}, {-1e-6}}}},
        {"atol < 0", [](Problem& p) { p.atol = {-1e-9}; }, {{"lsoda--  atol(i1) is r1 .lt. 0.0", {1}, {-1e-9}}}},
        // A NaN fails every check stated as a condition that must hold.
        {"rtol NaN", [](Problem& p) { p.rtol = {std::nan("")}; }, {{"lsoda--  rtol(i1) is r1 .lt. 0.0", {1}, {std::nan("")}}}},
        {"atol NaN", [](Problem& p) { p.atol = {std::nan("")}; }, {{"lsoda--  atol(i1) is r1 .lt. 0.0", {1}, {std::nan("")}}}},
        {"hmax NaN",
         [](Problem& p) {
             p.iopt = 1;
             p.rwork[5] = std::nan("");
         },
         {{"lsoda--  hmax (=r1) .lt. 0.0", {}, {std::nan("")}}}},
        {"h0 NaN",
         [](Problem& p) {
             p.iopt = 1;
             p.rwork[4] = std::nan("");
         },
         {{"lsoda--  tout (=r1) behind t (=r2)", {}, {1.0, 0.0}},
          {"      integration direction is given by h0 (=r1)", {}, {std::nan("")}}}},
        {"initial value NaN", [](Problem& p) { p.y = {std::nan("")}; }, {{"lsoda--  ewt(i1) is r1 .le. 0.0", {1}, {std::nan("")}}}},
        {"zero weight at the start",
         [](Problem& p) {
             p.y = {0.0};
             p.atol = {0.0};
         },
         {{"lsoda--  ewt(i1) is r1 .le. 0.0", {1}, {0.0}}}},
        {"tout too close to t", [](Problem& p) { p.t = 1.0; }, {{"lsoda--  tout (=r1) too close to t(=r2) to start integration", {}, {too_close, 1.0}}}, too_close},
        {"itask 4 with tcrit behind tout",
         [](Problem& p) {
             p.itask = 4;
             p.rwork[0] = 0.5;
         },
         {{"lsoda--  itask = 4 or 5 and tcrit (=r1) behind tout (=r2)", {}, {0.5, 1.0}}}},
        {"too much accuracy at the start",
         [](Problem& p) {
             p.rtol = {0.0};
             p.atol = {1e-20};
         },
         {{"lsoda--  at start of problem, too much accuracy", {}, {}},
          {"      requested for precision of machine..  see tolsf (=r1)", {}, {start_tolsf}}},
         1.0,
         true},
    };

    for (const FirstCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
        mark_outputs(p);
        p.rwork[13] = -777.0;
        c.setup(p);
        const double t_before = p.t;
        const std::vector<double> y_before = p.y;
        p.to(c.tout);
        EXPECT_EQ(p.istate, -3);
        EXPECT_EQ(p.t, t_before);
        // Bit for bit, so that an untouched NaN counts as unchanged.
        ASSERT_EQ(p.y.size(), y_before.size());
        EXPECT_EQ(std::memcmp(p.y.data(), y_before.data(), p.y.size() * sizeof(double)), 0);
        expect_outputs_untouched(p);
        expect_messages(c.messages);
        if (c.writes_tolsf)
            EXPECT_DOUBLE_EQ(p.rwork[13], start_tolsf);
        else
            EXPECT_EQ(p.rwork[13], -777.0);
    }
}

TEST_F(LsodaErrors, LengthChecksQuoteTheNeedsAndStayInsideShortArrays)
{
    // iwork of 10 words: too short even for its own output slots, which
    // must then not be written (the vector is exactly that long).
    Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
    p.liw = 10;
    p.iwork = std::vector<int>(10, -5);
    p.to(1.0);
    EXPECT_EQ(p.istate, -3);
    expect_messages(
        {{"lsoda--  iwork length needed, leniw (=i1), exceeds liw (=i2)", {21, 10}, {}}});
    EXPECT_EQ(p.iwork, std::vector<int>(10, -5));

    // With room for them, the lengths are reported even though the call fails.
    fresh_state();
    Problem q(decay, {1.0}, 0.0, 1e-6, 1e-9);
    q.lrw = 30;
    q.to(1.0);
    EXPECT_EQ(q.istate, -3);
    EXPECT_EQ(q.iwork[16], 36);
    EXPECT_EQ(q.iwork[17], 21);
}

// ---- Illegal input on a continuing call ----------------------------------------------

struct ContinuationCase {
    const char* name;
    // Changes the problem after a successful first call to t = 1 and returns
    // tout; the messages may quote tcur and hu of that call.
    std::function<double(Problem&)> setup;
    std::function<std::vector<Piece>(double tcur, double hu)> messages;
};

TEST_F(LsodaErrors, IllegalInputOnAContinuingCall)
{
    const std::vector<ContinuationCase> cases = {
        {"istate 3 with neq increased",
         [](Problem& p) {
             p.istate = 3;
             p.neq = 3;
             return 2.0;
         },
         [](double, double) {
             return std::vector<Piece>{
                 {"lsoda--  istate = 3 and neq increased (i1 to i2)", {2, 3}, {}}};
         }},
        {"itask 3 with tout behind tcur - hu",
         [](Problem& p) {
             p.istate = 2;
             p.itask = 3;
             return 0.0;
         },
         [](double tcur, double hu) {
             const double t_back = tcur - hu * (1.0 + 100.0 * unit_roundoff);
             const char* text = "lsoda--  itask = i1 and tout (=r1) behind tcur - hu (= r2)";
             return std::vector<Piece>{{text, {3}, {0.0, t_back}}};
         }},
        {"itask 4 with tcrit behind tcur",
         [](Problem& p) {
             p.istate = 2;
             p.itask = 4;
             p.rwork[0] = 0.5;
             return 2.0;
         },
         [](double tcur, double) {
             return std::vector<Piece>{
                 {"lsoda--  itask = 4 or 5 and tcrit (=r1) behind tcur (=r2)", {}, {0.5, tcur}}};
         }},
        {"itask 5 with tcrit behind tcur",
         [](Problem& p) {
             p.istate = 2;
             p.itask = 5;
             p.rwork[0] = 0.5;
             return 2.0;
         },
         [](double tcur, double) {
             return std::vector<Piece>{
                 {"lsoda--  itask = 4 or 5 and tcrit (=r1) behind tcur (=r2)", {}, {0.5, tcur}}};
         }},
        {"itask 4 with tcrit behind tout",
         [](Problem& p) {
             p.istate = 2;
             p.itask = 4;
             p.rwork[0] = 2.0;
             return 3.0;
         },
         [](double, double) {
             return std::vector<Piece>{
                 {"lsoda--  itask = 4 or 5 and tcrit (=r1) behind tout (=r2)", {}, {2.0, 3.0}}};
         }},
        {"itask 1 with tout outside the last step",
         [](Problem& p) {
             p.istate = 2;
             return -5.0;
         },
         [](double tcur, double hu) {
             return std::vector<Piece>{
                 {"intdy--  t (=r1) illegal", {}, {-5.0}},
                 {"      t not in interval tcur - hu (= r1) to tcur (=r2)",
                  {},
                  {tcur - hu * (1.0 + 100.0 * unit_roundoff), tcur}},
                 {"lsoda--  trouble from intdy. itask = i1, tout = r1", {1}, {-5.0}}};
         }},
    };

    for (const ContinuationCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        Problem p(rotation, {1.0, 0.0}, 0.0, 1e-6, 1e-9);
        p.to(1.0);
        ASSERT_EQ(p.istate, 2);
        const std::vector<double> y_before = p.y;
        const double tcur = p.tcur();
        const double hu = p.hu();
        mark_outputs(p);
        tovi::test::reset_capture();
        const double tout = c.setup(p);
        p.to(tout);
        EXPECT_EQ(p.istate, -3);
        EXPECT_EQ(p.t, 1.0);
        EXPECT_EQ(p.y, y_before);
        expect_outputs_untouched(p);
        expect_messages(c.messages(tcur, hu));
    }
}

// ---- Run failures ---------------------------------------------------------------------

TEST_F(LsodaErrors, MxstepReachedThenRaisedWithIstate3)
{
    Problem p(decay, {1.0}, 0.0, 1e-10, 1e-14);
    p.iopt = 1;
    p.iwork[5] = 10;
    p.to(100.0);
    ASSERT_EQ(p.istate, -1);
    EXPECT_EQ(p.nst(), 10);
    EXPECT_EQ(p.t, p.tcur());
    EXPECT_LT(p.t, 100.0);
    // y is the solution where the integration stands.
    EXPECT_NEAR(p.y[0], std::exp(-0.7 * p.t), 1e-8);
    expect_messages({{"lsoda--  at current t (=r1), mxstep (=i1) steps", {}, {}},
                     {"      taken on this call before reaching tout", {10}, {p.t}}});

    // The limit counts the steps of each call.
    tovi::test::reset_capture();
    p.istate = 2;
    p.to(100.0);
    ASSERT_EQ(p.istate, -1);
    EXPECT_EQ(p.nst(), 20);

    // istate 3 with iwork(6) = 0 restores the default limit and goes on.
    tovi::test::reset_capture();
    p.istate = 3;
    p.iwork[5] = 0;
    p.to(100.0);
    ASSERT_EQ(p.istate, 2);
    EXPECT_EQ(p.t, 100.0);
    EXPECT_NEAR(p.y[0], std::exp(-70.0), 1e-13);
    EXPECT_GT(p.nst(), 30);
    EXPECT_TRUE(tovi::test::console_lines().empty());
}

TEST_F(LsodaErrors, DefaultMxstepIsUsedWhenIoptIs0)
{
    // iwork(6) = 5 is not read with iopt 0: a run needing more steps succeeds.
    Problem slow(decay, {1.0}, 0.0, 1e-10, 1e-14);
    slow.iwork[5] = 5;
    slow.to(10.0);
    ASSERT_EQ(slow.istate, 2);
    EXPECT_GT(slow.nst(), 5);

    // ... and 8500 steps is where a call stops.
    fresh_state();
    Problem fast(fast_rotation, {1.0, 0.0}, 0.0, 1e-8, 1e-8);
    fast.iwork[5] = 5;
    fast.to(100.0);
    ASSERT_EQ(fast.istate, -1);
    EXPECT_EQ(fast.nst(), 8500);
    expect_messages({{"lsoda--  at current t (=r1), mxstep (=i1) steps", {}, {}},
                     {"      taken on this call before reaching tout", {8500}, {fast.t}}});
}

TEST_F(LsodaErrors, TooMuchAccuracyDuringTheRun)
{
    // Pure absolute control of a growing solution: once u * |y| / atol
    // exceeds 0.01 the tolerance cannot be met in double precision.
    const double atol = 1e-10;
    Problem p(growth, {1.0}, 0.0, 0.0, atol);
    p.to(20.0);
    ASSERT_EQ(p.istate, -2);
    EXPECT_EQ(p.t, p.tcur());
    EXPECT_GT(unit_roundoff * std::fabs(p.y[0]) / atol, 0.01);
    EXPECT_NEAR(p.y[0], std::exp(p.t), 1e-6 * std::exp(p.t));
    const double tolsf = 200.0 * (unit_roundoff * (std::fabs(p.y[0]) * (1.0 / atol)));
    EXPECT_DOUBLE_EQ(p.rwork[13], tolsf);
    expect_messages({{"lsoda--  at t (=r1), too much accuracy requested", {}, {}},
                     {"      for precision of machine..  see tolsf (=r2)", {}, {p.t, tolsf}}});
}

TEST_F(LsodaErrors, StepFailuresAtHminNameTheWorstComponent)
{
    // Error test: at h = hmin = 1 the local error of y' = -0.01 y, about
    // (0.01 h)^2 / 2, is 50 times rtol, while the corrector still converges
    // at once (rate 0.01). Component 2 decays fastest and errs most.
    Problem err(two_decays, {1.0, 1.0}, 0.0, 1e-6, 1e-9);
    err.par = {0.0, 0.005, 0.01};
    err.iopt = 1;
    err.rwork[4] = 1.0;
    err.rwork[6] = 1.0;
    err.to(10.0);
    ASSERT_EQ(err.istate, -4);
    EXPECT_EQ(err.t, 0.0);
    EXPECT_EQ(err.y, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(err.iwork[15], 2);
    expect_messages({{"lsoda--  at t(=r1) and step size h(=r2), the error", {}, {}},
                     {"      test failed repeatedly or with abs(h) = hmin", {}, {0.0, 1.0}}});

    // Corrector: functional iteration diverges on the component with rate
    // 1e6 at h = hmin = 1e-3.
    fresh_state();
    Problem conv(two_decays, {1.0, 1.0}, 0.0, 1e-6, 1e-9);
    conv.par = {0.0, 1.0, 1e6};
    conv.iopt = 1;
    conv.rwork[4] = 1e-3;
    conv.rwork[6] = 1e-3;
    conv.to(1.0);
    ASSERT_EQ(conv.istate, -5);
    EXPECT_EQ(conv.t, 0.0);
    EXPECT_EQ(conv.iwork[15], 2);
    expect_messages({{"lsoda--  at t (=r1) and step size h (=r2), the", {}, {}},
                     {"      corrector convergence failed repeatedly", {}, {}},
                     {"      or with abs(h) = hmin", {}, {0.0, 1e-3}}});
}

TEST_F(LsodaErrors, WeightBecomingZeroDuringTheRun)
{
    // y = 1 - t with pure relative control; h0 = hmax = 1/4 keeps every step
    // and every value exact, so y reaches exactly 0 at t = 1.
    Problem p(minus_one, {1.0}, 0.0, 1e-6, 0.0);
    p.iopt = 1;
    p.rwork[4] = 0.25;
    p.rwork[5] = 0.25;
    p.to(2.0);
    ASSERT_EQ(p.istate, -6);
    EXPECT_EQ(p.t, 1.0);
    EXPECT_EQ(p.y[0], 0.0);
    EXPECT_EQ(p.nst(), 4);
    expect_messages({{"lsoda--  at t (=r1), ewt(i1) has become r2 .le. 0.", {1}, {1.0, 0.0}}});
}

// ---- Work arrays too short for the stiff method ------------------------------------------

// Robertson's kinetics with an Adams order limit of 2: for n = 3 Adams needs
// 20 + 3*3 + 9 = 38 words of rwork and BDF 20 + 6*3 + 11 + 9 = 58 (lenrw);
// iwork needs 20 words under Adams, 23 (leniw) under BDF.
struct ShortCase {
    const char* name;
    int lrw;
    int liw;
    std::vector<Piece> warning;
    std::vector<Piece> failure;
};

TEST_F(LsodaErrors, ShortWorkArraysFailAfterTheSwitchToBdf)
{
    const std::vector<ShortCase> cases = {
        {"rwork 40",
         40,
         23,
         {{"lsoda--  warning.. rwork length is sufficient for now, but", {}, {}},
          {"      may not be later.  integration will proceed anyway.", {}, {}},
          {"      length needed is lenrw = i1, while lrw = i2.", {58, 40}, {}}},
         {{"lsoda--  at current t(=r1), rwork length too small", {}, {}},
          {"      to proceed.  the integration was otherwise successful.", {}, {NAN}}}},
        // Too short even for the word the switch stores at the start of the
        // Newton area (position 39).
        {"rwork 38",
         38,
         23,
         {{"lsoda--  warning.. rwork length is sufficient for now, but", {}, {}},
          {"      may not be later.  integration will proceed anyway.", {}, {}},
          {"      length needed is lenrw = i1, while lrw = i2.", {58, 38}, {}}},
         {{"lsoda--  at current t(=r1), rwork length too small", {}, {}},
          {"      to proceed.  the integration was otherwise successful.", {}, {NAN}}}},
        {"iwork 20",
         58,
         20,
         {{"lsoda--  warning.. iwork length is sufficient for now, but", {}, {}},
          {"      may not be later.  integration will proceed anyway.", {}, {}},
          {"      length needed is leniw = i1, while liw = i2.", {23, 20}, {}}},
         {{"lsoda--  at current t(=r1), iwork length too small", {}, {}},
          {"      to proceed.  the integration was otherwise successful.", {}, {NAN}}}},
    };
    // Published reference values at t = 40 (Hairer & Wanner).
    const double at40[3] = {0.7158270687193941, 0.9185534764557338e-05, 0.2841637457458413};

    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        Problem p(robertson, {1.0, 0.0, 0.0}, 0.0, 1e-8, 0.0);
        p.itol = 2;
        p.atol = {1e-12, 1e-16, 1e-12};
        p.iopt = 1;
        // Arrays exactly as long as claimed, so that any access beyond is seen
        // by the address sanitizer.
        p.lrw = c.lrw;
        p.liw = c.liw;
        p.rwork = std::vector<double>(static_cast<std::size_t>(c.lrw), 0.0);
        p.iwork = std::vector<int>(static_cast<std::size_t>(c.liw), 0);
        p.iwork[7] = 2;

        p.to(40.0);
        ASSERT_EQ(p.istate, -7);
        EXPECT_EQ(p.t, p.tcur());
        EXPECT_EQ(p.rwork[14], p.t);  // the switch took place at tcur
        EXPECT_EQ(p.iwork[18], 1);    // the last step was an Adams step ...
        EXPECT_EQ(p.iwork[19], 2);    // ... and BDF is due
        EXPECT_NEAR(p.y[0] + p.y[1] + p.y[2], 1.0, 1e-7);
        std::vector<Piece> expected = c.warning;
        expected.insert(expected.end(), c.failure.begin(), c.failure.end());
        expected.back().reals = {p.t};
        expect_messages(expected);

        // Calling again without a change fails the same way.
        tovi::test::reset_capture();
        p.istate = 2;
        p.to(40.0);
        ASSERT_EQ(p.istate, -7);
        expected = c.failure;
        expected.back().reals = {p.t};
        expect_messages(expected);

        // Copied into arrays of the full lengths, the problem goes on with
        // istate 3 and reaches the published values. The new words are NaN:
        // nothing may read them before writing them.
        tovi::test::reset_capture();
        p.rwork.resize(58, std::numeric_limits<double>::quiet_NaN());
        p.iwork.resize(23, 0);
        p.lrw = 58;
        p.liw = 23;
        p.istate = 3;
        p.to(40.0);
        ASSERT_EQ(p.istate, 2);
        EXPECT_EQ(p.iwork[18], 2);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p.y[i], at40[i], 100 * (1e-8 * at40[i] + p.atol[i]))
                << "component " << i + 1;
        EXPECT_TRUE(tovi::test::console_lines().empty());
    }
}

// ---- Warnings that let the run go on ------------------------------------------------------

TEST_F(LsodaErrors, StepLostInTWarningsStopAfterMxhnil)
{
    // At t = 1e10 a step below half a unit in the last place (9.5e-7) does
    // not move t; starting from h0 = 1e-12 the first steps are all lost.
    Problem p(decay, {1.0}, 1e10, 1e-8, 1e-10);
    p.iopt = 1;
    p.rwork[4] = 1e-12;
    p.iwork[6] = 2;
    p.to(1e10 + 10.0);
    ASSERT_EQ(p.istate, 2);
    EXPECT_GT(tovi::test::solver_ls().hnil_count, 2);  // later occurrences are counted, not printed
    const Piece line1 = {"lsoda--  warning..internal t (=r1) and h (=r2) are", {}, {}};
    const Piece line2 = {"      such that in the machine, t + h = t on the next step", {}, {}};
    expect_messages({line1,
                     line2,
                     {"      (h = step size). solver will continue anyway", {}, {1e10, 1e-12}},
                     line1,
                     line2,
                     {"      (h = step size). solver will continue anyway", {}, {1e10, NAN}},
                     {"lsoda--  above warning has been issued i1 times.", {}, {}},
                     {"      it will not be issued again for this problem", {2}, {}}});
    // The lost steps shifted y against t by about their total length.
    EXPECT_NEAR(p.y[0], std::exp(-0.7 * 10.0), 1e-4 * std::exp(-7.0));
}

// ---- A run that cannot reach tout ---------------------------------------------------------

// y' = y^2 from y = 1 at t = 0: y = 1/(1 - t) blows up at t = 1.
void blow_up(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = y[0] * y[0];
    count_call(par);
}

TEST_F(LsodaErrors, RefusedInterpolationAfterTheStepLoopIsAFailure)
{
    // The step size shrinks toward the pole until t + h = t; the sign test
    // "(tcur - tout) h >= 0" then no longer shows whether tout was reached,
    // and intdy refuses tout = 2. That refusal ends the call with illegal
    // input, as on a continuing call, instead of returning tout with a
    // solution that was never computed.
    Problem p(blow_up, {1.0}, 0.0, 1e-6, 1e-6);
    p.to(2.0);
    EXPECT_EQ(p.istate, -3);
    // y and t are where the integration stands, as after a run failure.
    EXPECT_LT(p.t, 1.0);
    EXPECT_GT(p.t, 0.9999);
    EXPECT_EQ(p.t, tovi::test::solver_ls().tcur);
    EXPECT_GT(p.y[0], 1e3);  // near the pole, with steps that no longer move t
    const std::vector<std::string> lines = tovi::test::console_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(trim_right(lines[lines.size() - 7]), " intdy--  t (=r1) illegal");
    EXPECT_EQ(trim_right(lines[lines.size() - 3]),
              " lsoda--  trouble from intdy. itask = i1, tout = r1");
    EXPECT_DOUBLE_EQ(real_field(lines.back(), "r1 ="), 2.0);
}

TEST_F(LsodaErrors, ZeroFirstStepDoesNotReturnTout)
{
    // A derivative so large that the first step size comes out as 0: every
    // step then has length 0, and the call must not end as a success at tout.
    Problem p(blow_up, {1e300}, 0.0, 1e-6, 1e-6);
    p.to(1.0);
    EXPECT_EQ(p.istate, -3);
    EXPECT_EQ(p.t, 0.0);
}

// ---- Repeat guards ----------------------------------------------------------------------

TEST_F(LsodaErrors, FirstCallWithToutEqualToTReturnsAtOnce)
{
    Problem p(decay, {1.0}, 2.0, 1e-6, 1e-9);
    std::fill(p.rwork.begin(), p.rwork.end(), -3.5);
    std::fill(p.iwork.begin(), p.iwork.end(), -3);
    const std::vector<double> rwork = p.rwork;
    const std::vector<int> iwork = p.iwork;
    p.to(2.0);
    EXPECT_EQ(p.istate, 1);
    EXPECT_EQ(p.t, 2.0);
    EXPECT_EQ(p.y[0], 1.0);
    EXPECT_EQ(p.rwork, rwork);
    EXPECT_EQ(p.iwork, iwork);
    EXPECT_EQ(p.par[0], 0.0);  // f was not called
    EXPECT_TRUE(tovi::test::console_lines().empty());
}

TEST_F(LsodaErrors, FifthCallWithToutEqualToTEndsTheCall)
{
    Problem p(decay, {1.0}, 2.0, 1e-6, 1e-9);
    for (int k = 1; k <= 4; ++k) {
        p.to_exported(2.0);
        ASSERT_EQ(p.istate, 1) << "call " << k;
    }
    EXPECT_TRUE(tovi::test::console_lines().empty());
    try {
        p.to_exported(2.0);
        FAIL() << "the fifth call returned";
    } catch (const tovi::test::CallEnded& ended) {
        EXPECT_NE(std::string(ended.what()).find("run aborted.. apparent infinite loop"),
                  std::string::npos)
            << ended.what();
    }
    EXPECT_EQ(p.istate, 1);
    expect_messages({{"lsoda--  repeated calls with istate = 1 and tout = t (=r1)", {}, {2.0}},
                     {"lsoda--  run aborted.. apparent infinite loop", {}, {}}});
}

TEST_F(LsodaErrors, SixthIllegalCallInARowEndsTheCall)
{
    Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
    p.itol = 0;
    std::vector<Piece> expected;
    for (int k = 1; k <= 5; ++k) {
        p.istate = 1;
        p.to(1.0);
        ASSERT_EQ(p.istate, -3) << "call " << k;
        expected.push_back({"lsoda--  itol (=i1) illegal", {0}, {}});
    }
    p.istate = 1;
    EXPECT_THROW(p.to(1.0), tovi::Error);
    EXPECT_EQ(p.istate, 1);
    expected.push_back({"lsoda--  itol (=i1) illegal", {0}, {}});
    expected.push_back({"lsoda--  repeated occurrences of illegal input", {}, {}});
    expected.push_back({"lsoda--  run aborted.. apparent infinite loop", {}, {}});
    expect_messages(expected);
}

TEST_F(LsodaErrors, ResettingTheRepeatGuardsStartsTheCountAfresh)
{
    // What the R entry points do when they begin: earlier calls no longer
    // count, so the fifth and sixth calls of a session are not fatal.
    Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
    p.itol = 0;
    for (int k = 1; k <= 10; ++k) {
        tovi::reset_repeat_guards(tovi::test::solver_state());
        p.istate = 1;
        p.to(1.0);
        ASSERT_EQ(p.istate, -3) << "call " << k;
    }
    Problem q(decay, {1.0}, 2.0, 1e-6, 1e-9);
    for (int k = 1; k <= 10; ++k) {
        tovi::reset_repeat_guards(tovi::test::solver_state());
        q.istate = 1;
        q.to_exported(2.0);
        ASSERT_EQ(q.istate, 1) << "call " << k;
    }
}

TEST_F(LsodaErrors, RepeatGuardsCountOnlyConsecutiveCalls)
{
    // Four illegal calls, a good one, and five more illegal calls: no abort.
    Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
    for (int round = 0; round < 2; ++round) {
        p.t = 0.0;
        p.y = {1.0};
        for (int k = 0; k < 4 + round; ++k) {
            p.itol = 0;
            p.istate = 1;
            p.to(1.0);
            ASSERT_EQ(p.istate, -3);
        }
        p.itol = 1;
        p.istate = 1;
        p.to(1.0);
        ASSERT_EQ(p.istate, 2);
    }

    // Four calls with tout = t, a call with tout != t, four more: no abort.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 4; ++k) {
            p.istate = 1;
            p.to(p.t);
            ASSERT_EQ(p.istate, 1);
        }
        p.istate = 1;
        p.to(p.t + 1.0);
        ASSERT_EQ(p.istate, 2);
    }
}

// ---- Optional inputs that set limits --------------------------------------------------------

TEST_F(LsodaErrors, OrderLimitsShowInTheRequiredLength)
{
    // For n = 1 and jt 2: lenrw = max(20 + (mxordn + 1), 20 + (mxords + 1) + 3) + 3.
    struct Case {
        int iwork8;
        int iwork9;
        int lenrw;
    };
    const Case cases[] = {{0, 0, 36}, {20, 9, 36}, {3, 0, 32}, {3, 2, 29}, {1, 1, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iwork8);
        fresh_state();
        Problem p(decay, {1.0}, 0.0, 1e-6, 1e-9);
        p.iopt = 1;
        p.iwork[7] = c.iwork8;
        p.iwork[8] = c.iwork9;
        p.to(1.0);
        ASSERT_EQ(p.istate, 2);
        EXPECT_EQ(p.iwork[16], c.lenrw);
    }

    // The Adams order limit holds on every step.
    fresh_state();
    Problem p(rotation, {1.0, 0.0}, 0.0, 1e-10, 1e-10);
    p.iopt = 1;
    p.iwork[7] = 3;
    p.itask = 2;
    int highest = 0;
    while (p.t < 10.0) {
        p.to(10.0);
        ASSERT_EQ(p.istate, 2);
        highest = std::max(highest, p.iwork[13]);
    }
    EXPECT_EQ(highest, 3);
}

TEST_F(LsodaErrors, HmaxBoundsEveryStepAndTheGivenH0)
{
    // A loose tolerance, so that a first step of the given h0 = 0.1 would be
    // accepted as it is: only the cut to hmax can make it 0.01.
    Problem p(decay, {1.0}, 0.0, 1e-2, 1e-4);
    p.iopt = 1;
    p.rwork[4] = 0.1;   // h0, above hmax
    p.rwork[5] = 0.01;  // hmax
    p.itask = 2;
    p.to(1.0);
    ASSERT_EQ(p.istate, 2);
    EXPECT_DOUBLE_EQ(p.hu(), 0.01);
    while (p.t < 1.0) {
        p.to(1.0);
        ASSERT_EQ(p.istate, 2);
        EXPECT_LE(std::fabs(p.hu()), 0.01 * (1 + 1e-15));
        EXPECT_LE(std::fabs(p.rwork[11]), 0.01 * (1 + 1e-15));
    }
}

TEST_F(LsodaErrors, FirstStepChosenFromTheInterval)
{
    struct Case {
        const char* name;
        rhs_fn f;
        double y0;
        double rtol;
        double t0;
        double tout;
        double h0;
    };
    // y = 0, f = 0 and rtol = 0: tau is 100 u and h0 = sqrt(tau) * w, here
    // with w = |tout| = 10. An interval shorter than the estimate cuts h0 to
    // its length.
    const double tout_near = 1.0 + 1e-9;
    const Case cases[] = {
        {"nothing to measure", standstill, 0.0, 0.0, 0.0, 10.0,
         std::sqrt(100 * unit_roundoff) * 10.0},
        {"short interval", decay, 1.0, 1e-6, 1.0, tout_near, tout_near - 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        Problem p(c.f, {c.y0}, c.t0, c.rtol, 1e-6);
        p.itask = 2;
        p.to(c.tout);
        ASSERT_EQ(p.istate, 2);
        EXPECT_NEAR(p.hu(), c.h0, 1e-14 * c.h0);
    }
}

}  // namespace
