// One LNA integration over a typical observation interval, on the dense
// path (tovi::integrate: difference-quotient Jacobian, dense LU) and on the
// structured path (tovi::integrate_lna), for the stiff chain of the native
// tests (a sparse J) and a network of all-to-all conversions (a dense J) at
// growing n; and a stack of blocks against the blocks one by one.
// Not a test: prints times and counts.
//
//   bench_lna_integration [n ...]      default 8 16 32 48

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lna/lna_integration.h"
#include "lna_networks.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovi::test::Network;

std::vector<double> chain_start(int n)
{
    std::vector<double> phi(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) phi[i] = 10.0 + 3.0 * (i % 4);
    return tovi::test::lna_start(phi);
}

// Seconds per call of run, repeated until about min_seconds have passed.
template <typename Run>
double seconds_per_call(Run run, double min_seconds)
{
    int calls = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    do {
        run();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    return elapsed / calls;
}

double max_relative_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    double scale = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, std::fabs(b[i]));
        diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    return diff / scale;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
    if (sizes.empty()) sizes = {8, 16, 32, 48};
    const double tol = 1e-8;
    const double dt = 1.0;

    for (bool coupled : {false, true}) {
    std::printf("%s, t = 0 .. %g, rtol = atol = %g\n",
                coupled ? "all-to-all conversions" : "stiff chain", dt, tol);
    std::printf("%4s %6s | %10s %6s %7s %5s | %10s %6s %7s %5s %9s | %8s %9s\n", "n", "neq",
                "dense s", "steps", "rhs", "jac", "struct s", "steps", "rhs", "jac",
                "jac calls", "speed-up", "rel diff");
    for (int n : sizes) {
        const Network net = coupled ? tovi::test::all_to_all(n) : tovi::test::stiff_chain(n);
        const std::vector<double> y0 = chain_start(n);
        int neq = static_cast<int>(y0.size());

        tovi::IntegrationRecord dense_record;
        std::vector<double> dense_y;
        const double dense_s = seconds_per_call(
            [&] {
                dense_y = y0;
                double t = 0.0, tout = dt, rtol = tol, atol = tol;
                tovi::integrate(dense_record, dense_y.data(), &t, &tout, net.par(), &neq,
                                tovi::test::network_deriv, &rtol, &atol);
            },
            n >= 32 ? 0.0 : 0.5);

        tovi::LnaIntegrationRecord record;
        std::vector<double> y;
        const double structured_s = seconds_per_call(
            [&] {
                y = y0;
                tovi::integrate_lna(record, tovi::test::lna_system(net), 1, y.data(), 0.0, dt,
                                    net.par(), tol, tol);
            },
            0.5);
        const auto& d = dense_record.solver.ls;
        std::printf("%4d %6d | %10.4g %6d %7d %5d | %10.4g %6d %7d %5d %9lld | %8.1f %9.2g\n", n,
                    neq, dense_s, d.nst, d.nfevals, d.njevals, structured_s, record.steps(),
                    record.rhs_calls(), record.solver.ls.njevals, record.jacobian_calls(),
                    dense_s / structured_s, max_relative_difference(y, dense_y));
    }
    std::printf("\n");
    }

    // The restarting likelihood's case: many intervals of one length from
    // their own starts, as one stack or one by one.
    std::printf("\nstack of K blocks (stiff chain of 8) against K single integrations\n");
    std::printf("%4s | %10s %10s %8s\n", "K", "stack s", "single s", "ratio");
    for (int blocks : {1, 4, 16, 64}) {
        const int n = 8;
        const Network net = tovi::test::stiff_chain(n);
        std::vector<std::vector<double>> starts;
        std::vector<double> stacked;
        for (int b = 0; b < blocks; ++b) {
            std::vector<double> s = chain_start(n);
            for (int i = 0; i < n; ++i) s[i] *= 1.0 + 0.3 * std::sin(b + i);
            starts.push_back(s);
            stacked.insert(stacked.end(), s.begin(), s.end());
        }
        tovi::LnaIntegrationRecord record;
        std::vector<double> y;
        const double stack_s = seconds_per_call(
            [&] {
                y = stacked;
                tovi::integrate_lna(record, tovi::test::lna_system(net), blocks, y.data(), 0.0,
                                    dt, net.par(), tol, tol);
            },
            0.5);
        const double single_s = seconds_per_call(
            [&] {
                for (const auto& s : starts) {
                    y = s;
                    tovi::integrate_lna(record, tovi::test::lna_system(net), 1, y.data(), 0.0,
                                        dt, net.par(), tol, tol);
                }
            },
            0.5);
        std::printf("%4d | %10.4g %10.4g %8.2f\n", blocks, stack_s, single_s, single_s / stack_s);
    }
    return 0;
}
