#include "problems.h"

#include <cmath>

#include "stiff_test_set.h"

namespace {

// Position of V(i, j), i <= j, in an LNA state vector of n species: the
// upper triangle follows the n macroscopic values row by row.
constexpr int cov_pos(int n, int i, int j) { return n + i * n - i * (i - 1) / 2 + (j - i); }

// The covariance and fluctuation-mean blocks of the LNA equations,
//   dV/dt = J V + V J^T + D,   dm/dt = J m,
// from the macroscopic Jacobian J and the diffusion matrix D = S diag(a) S^T
// (both N x N, row-major, D symmetric) evaluated at the current phi.
template <int N>
void lna_moments(const double (&jac)[N][N], const double (&diff)[N][N], const double* y,
                 double* ydot)
{
    double v[N][N];
    for (int i = 0; i < N; ++i)
        for (int j = i; j < N; ++j)
            v[i][j] = v[j][i] = y[cov_pos(N, i, j)];
    for (int i = 0; i < N; ++i) {
        for (int j = i; j < N; ++j) {
            double s = diff[i][j];
            for (int k = 0; k < N; ++k)
                s += jac[i][k] * v[k][j] + v[i][k] * jac[j][k];
            ydot[cov_pos(N, i, j)] = s;
        }
    }
    const double* m = y + N + N * (N + 1) / 2;
    double* mdot = ydot + N + N * (N + 1) / 2;
    for (int i = 0; i < N; ++i) {
        double s = 0.0;
        for (int k = 0; k < N; ++k)
            s += jac[i][k] * m[k];
        mdot[i] = s;
    }
}

extern "C" {

static void robertson_rhs(int*, double*, double* y, double* ydot, double*)
{
    const double slow = 0.04 * y[0];
    const double fast = 1e4 * y[1] * y[2];
    const double fastest = 3e7 * y[1] * y[1];
    ydot[0] = -slow + fast;
    ydot[1] = slow - fast - fastest;
    ydot[2] = fastest;
}

// Two-body orbit in the plane, state (x, y, x', y'), unit gravitational
// parameter.
static void kepler_rhs(int*, double*, double* y, double* ydot, double*)
{
    const double r2 = y[0] * y[0] + y[1] * y[1];
    const double r3 = r2 * std::sqrt(r2);
    ydot[0] = y[2];
    ydot[1] = y[3];
    ydot[2] = -y[0] / r3;
    ydot[3] = -y[1] / r3;
}

// Prey X and predator Y with reactions X -> 2X (c1 x), X + Y -> 2Y (c2 x y),
// Y -> 0 (c3 y). State: x, y, Vxx, Vxy, Vyy, mx, my.
static void lotka_volterra_rhs(int*, double*, double* y, double* ydot, double* c)
{
    const double x = y[0], p = y[1];
    const double vxx = y[2], vxy = y[3], vyy = y[4];
    const double birth = c[0] * x, predation = c[1] * x * p, death = c[2] * p;

    const double jxx = c[0] - c[1] * p, jxy = -c[1] * x;
    const double jyx = c[1] * p, jyy = c[1] * x - c[2];

    ydot[0] = birth - predation;
    ydot[1] = predation - death;
    ydot[2] = 2.0 * (jxx * vxx + jxy * vxy) + birth + predation;
    ydot[3] = jxx * vxy + jxy * vyy + jyx * vxx + jyy * vxy - predation;
    ydot[4] = 2.0 * (jyx * vxy + jyy * vyy) + predation + death;
    ydot[5] = jxx * y[5] + jxy * y[6];
    ydot[6] = jyx * y[5] + jyy * y[6];
}

// Species S, E, C, P with reactions E + S -> C (k1 s e), C -> E + S (k2 c),
// C -> E + P (k3 c), 0 -> S (k4), P -> 0 (k5 p).
static void enzyme_rhs(int*, double*, double* y, double* ydot, double* k)
{
    const double s = y[0], e = y[1], c = y[2], p = y[3];
    const double bind = k[0] * s * e, unbind = k[1] * c, cat = k[2] * c, inflow = k[3],
                 decay = k[4] * p;

    ydot[0] = -bind + unbind + inflow;
    ydot[1] = -bind + unbind + cat;
    ydot[2] = bind - unbind - cat;
    ydot[3] = cat - decay;

    const double ke = k[0] * e, ks = k[0] * s, off = k[1] + k[2];
    const double jac[4][4] = {
        {-ke, -ks, k[1], 0.0},
        {-ke, -ks, off, 0.0},
        {ke, ks, -off, 0.0},
        {0.0, 0.0, k[2], -k[4]},
    };
    // Binding and unbinding move (S, E, C) by -+(1, 1, -1), catalysis moves
    // (E, C, P) by (1, -1, 1); inflow and decay touch S and P alone.
    const double exchange = bind + unbind;
    const double diff[4][4] = {
        {exchange + inflow, exchange, -exchange, 0.0},
        {exchange, exchange + cat, -exchange - cat, cat},
        {-exchange, -exchange - cat, exchange + cat, -cat},
        {0.0, cat, -cat, cat + decay},
    };
    lna_moments(jac, diff, y, ydot);
}

}  // extern "C"

std::vector<double> evenly_spaced(double step, int count)
{
    std::vector<double> times(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        times[static_cast<std::size_t>(k)] = step * (k + 1);
    return times;
}

}  // namespace

namespace bench {

Problem robertson()
{
    std::vector<double> outputs;
    for (double tout = 0.4; tout < 5e10; tout *= 10.0)
        outputs.push_back(tout);
    return {"robertson", 3, robertson_rhs, {}, 0.0, {1.0, 0.0, 0.0}, 1e-4, outputs, false, true,
            0.0, 0.0, {}};
}

Problem kepler()
{
    // Start at pericentre of an orbit of eccentricity 0.5 (period 2 pi):
    // the step size must follow a speed that varies threefold per orbit.
    const double e = 0.5;
    const double pi = 3.14159265358979323846;
    return {"kepler e=0.5", 4, kepler_rhs, {}, 0.0,
            {1.0 - e, 0.0, 0.0, std::sqrt((1.0 + e) / (1.0 - e))}, 1.0,
            evenly_spaced(0.2 * pi, 30), false, false, 0.0, 0.0, {}};
}

Problem lna_lotka_volterra()
{
    // Prey start below and predators above their equilibrium (120, 200), so
    // the system goes round its cycle a little over twice in 40 time units.
    return {"lna-lv (n=2)", 7, lotka_volterra_rhs, {0.5, 0.0025, 0.3}, 0.0,
            {50.0, 100.0, 0.0, 0.0, 0.0, 1.0, -1.0}, 1.0, evenly_spaced(1.0, 40), true, true,
            0.0, 0.0, {}};
}

Problem lna_enzyme()
{
    // Binding equilibrates about a thousand times faster than product decay,
    // so the problem turns stiff once the complex has formed.
    std::vector<double> y0(18, 0.0);
    y0[0] = 200.0;
    y0[1] = 50.0;
    y0[14] = 1.0;
    y0[15] = -1.0;
    y0[16] = 0.5;
    return {"lna-enzyme (n=4)", 18, enzyme_rhs, {0.1, 50.0, 0.1, 2.0, 0.05}, 0.0, y0, 1.0,
            evenly_spaced(5.0, 20), true, true, 0.0, 0.0, {}};
}

namespace {

// One problem of the test set with its tolerance rule and error floor; the
// outputs split the interval into equal parts, the last at the end point.
Problem test_set_problem(const tovi::test::TestSetProblem& p, int outputs, double atol_scale,
                         double atol_fixed, double error_floor)
{
    Problem problem{p.name, p.neq, p.rhs, {}, 0.0, p.y0, atol_scale,
                    evenly_spaced(p.t_end / outputs, outputs), false, true, 0.0, 0.0, {}};
    problem.outputs.back() = p.t_end;
    problem.atol_fixed = atol_fixed;
    problem.error_floor = error_floor;
    problem.published = p.published;
    return problem;
}

}  // namespace

std::vector<Problem> stiff_test_set()
{
    // The tolerance rules of the test set's own runs: atol = 1e-4 rtol for
    // HIRES, atol = 1.7e-24 for E5, atol = rtol otherwise. The error floors
    // are atol/rtol, except for E5, whose floor 1e-22 lets the two
    // components near 9e-23 count relatively and the vanishing ones (1e-291
    // and 1e-25) absolutely.
    return {test_set_problem(tovi::test::hires(), 1, 1e-4, 0.0, 1e-4),
            test_set_problem(tovi::test::pollu(), 1, 1.0, 0.0, 1.0),
            test_set_problem(tovi::test::e5(), 1, 0.0, 1.7e-24, 1e-22),
            test_set_problem(tovi::test::ring_modulator(), 100, 1.0, 0.0, 1.0),
            test_set_problem(tovi::test::van_der_pol(), 20, 1.0, 0.0, 1.0)};
}

}  // namespace bench
