// lsoda against SUNDIALS CVODE on a stiff, a non-stiff and two LNA problems,
// and on the stiff test set at equal accuracy.
//
//   bench              the comparison tables
//   bench --profile N [NAME]
//                      lsoda alone, N integrations of each stiff and LNA
//                      problem (or of those whose name starts with NAME)
//                      at every tolerance level, for a profiler
//   bench --profile-peer N [NAME]
//                      the same runs of CVODE
//   bench --test-set   the stiff test set alone
//   bench --digest     lsoda's counts and a digest of its outputs on every
//                      problem and level, to compare two builds of the solver
//
// Both solvers run in this one process, interleaved run by run, so that
// machine noise falls on both alike.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "problems.h"
#include "runs.h"

namespace {

using bench::Problem;
using bench::Run;
using bench::Tolerance;

const double rtol_levels[] = {1e-6, 1e-8};

// Five orders below the tightest level, near the limit that double precision
// leaves lsoda (it refuses tolerances where unit roundoff times the weighted
// solution exceeds 0.01), so the reference's own error is negligible beside
// the errors reported.
const double reference_rtol = 1e-13;

// The reference runs need more steps per output than the default limit.
const int reference_mxstep = 500000;

const double min_seconds = 0.2;  // of runs, for each solver
const int min_runs = 5;

// max over outputs and components of |y - ref| / (rtol |ref| + atol).
double weighted_error(const std::vector<double>& y, const std::vector<double>& ref,
                      Tolerance tol)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::fabs(y[i] - ref[i]) /
                                    (tol.rtol * std::fabs(ref[i]) + tol.atol));
    return worst;
}

Tolerance tolerance(const Problem& problem, double rtol)
{
    return {rtol, problem.atol_fixed > 0.0 ? problem.atol_fixed : rtol * problem.atol_scale};
}

Run reference_run(const Problem& problem)
{
    Run run;
    auto session = bench::make_cvode_session(problem, tolerance(problem, reference_rtol),
                                             reference_mxstep);
    bench::run_cvode(*session, run);
    return run;
}

Run lsoda_check_run(const Problem& problem)
{
    Run run;
    auto session = bench::make_lsoda_session(problem, tolerance(problem, reference_rtol),
                                             reference_mxstep);
    bench::run_lsoda(session, run);
    return run;
}

template <typename Body>
double seconds(Body&& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

struct Timings {
    double lsoda = 0.0;  // median seconds per integration
    double cvode = 0.0;
    int runs = 0;        // integrations per solver
};

// Alternates which solver goes first, so neither always runs on a cache
// the other has just warmed or cooled.
Timings time_interleaved(bench::LsodaSession& lsoda, bench::CvodeSession& cvode)
{
    Run run;
    std::vector<double> tl, tc;
    double total_l = 0.0, total_c = 0.0;
    while (total_l < min_seconds || total_c < min_seconds ||
           static_cast<int>(tl.size()) < min_runs) {
        const bool lsoda_first = tl.size() % 2 == 0;
        if (lsoda_first)
            tl.push_back(seconds([&] { bench::run_lsoda(lsoda, run); }));
        tc.push_back(seconds([&] { bench::run_cvode(cvode, run); }));
        if (!lsoda_first)
            tl.push_back(seconds([&] { bench::run_lsoda(lsoda, run); }));
        total_l += tl.back();
        total_c += tc.back();
    }
    return {median(tl), median(tc), static_cast<int>(tl.size())};
}

std::string format_time(double s)
{
    char text[32];
    if (s < 1e-3)
        std::snprintf(text, sizeof text, "%.3g us", s * 1e6);
    else if (s < 1.0)
        std::snprintf(text, sizeof text, "%.3g ms", s * 1e3);
    else
        std::snprintf(text, sizeof text, "%.3g s", s);
    return text;
}

// The method of the last step: for problems restarted at every output, how
// many of the starts ended in BDF.
std::string last_method(const Run& run)
{
    if (run.starts == 1)
        return run.bdf_ends == 1 ? "BDF" : "Adams";
    if (run.bdf_ends == 0)
        return "Adams";
    return "BDF " + std::to_string(run.bdf_ends) + "/" + std::to_string(run.starts);
}

void print_header()
{
    std::printf("%-17s %4s %6s %6s  %-6s %9s %7s %8s %6s  %-10s %10s %7s  %8s %8s\n", "problem",
                "neq", "rtol", "atol", "solver", "error", "steps", "rhs", "jacs", "last step",
                "time/run", "runs", "time", "rhs");
    std::printf("%-17s %4s %6s %6s  %-6s %9s %7s %8s %6s  %-10s %10s %7s  %17s\n", "", "", "", "",
                "", "", "", "", "", "", "", "", "lsoda/CVODE");
}

void print_solver_row(const char* lead, const char* solver, const Run& run, double error,
                      double time, int runs)
{
    if (!run.failure.empty()) {
        std::printf("%s  %-6s failed: %s\n", lead, solver, run.failure.c_str());
        return;
    }
    std::printf("%s  %-6s %9.3g %7ld %8ld %6ld  %-10s %10s %7d", lead, solver, error, run.steps,
                run.rhs_calls, run.jac_evals, last_method(run).c_str(), format_time(time).c_str(),
                runs);
}

// One integration by each solver at tol, and their times when both reach
// the end.
struct SideBySide {
    Run lsoda;
    Run cvode;
    Timings timing;
};

SideBySide run_side_by_side(const Problem& problem, Tolerance tol)
{
    auto lsoda = bench::make_lsoda_session(problem, tol);
    auto cvode = bench::make_cvode_session(problem, tol);
    SideBySide runs;
    bench::run_lsoda(lsoda, runs.lsoda);
    bench::run_cvode(*cvode, runs.cvode);
    if (runs.lsoda.failure.empty() && runs.cvode.failure.empty())
        runs.timing = time_interleaved(lsoda, *cvode);
    return runs;
}

void compare(const Problem& problem, double rtol, const std::vector<double>& ref)
{
    const Tolerance tol = tolerance(problem, rtol);
    const SideBySide runs = run_side_by_side(problem, tol);
    const Run& rl = runs.lsoda;
    const Run& rc = runs.cvode;
    const Timings& timing = runs.timing;

    char lead[64];
    std::snprintf(lead, sizeof lead, "%-17s %4d %6.0e %6.0e", problem.name.c_str(), problem.neq,
                  tol.rtol, tol.atol);
    print_solver_row(lead, "lsoda", rl, weighted_error(rl.y, ref, tol), timing.lsoda, timing.runs);
    if (rl.failure.empty() && rc.failure.empty())
        std::printf("  %8.2f %8.2f", timing.lsoda / timing.cvode,
                    static_cast<double>(rl.rhs_calls) / static_cast<double>(rc.rhs_calls));
    std::printf("\n");
    std::snprintf(lead, sizeof lead, "%-17s %4s %6s %6s", "", "", "", "");
    print_solver_row(lead, "CVODE", rc, weighted_error(rc.y, ref, tol), timing.cvode, timing.runs);
    std::printf("\n");
}

std::vector<Problem> all_problems()
{
    return {bench::robertson(), bench::kepler(), bench::lna_lotka_volterra(),
            bench::lna_enzyme()};
}

int run_table()
{
    const std::vector<Problem> problems = all_problems();
    std::vector<std::string> notes;
    std::vector<std::vector<double>> refs;
    for (const Problem& problem : problems) {
        const Run ref = reference_run(problem);
        const Run check = lsoda_check_run(problem);
        if (!ref.failure.empty() || !check.failure.empty()) {
            std::fprintf(stderr, "bench: reference for %s failed: %s%s\n", problem.name.c_str(),
                         ref.failure.c_str(), check.failure.c_str());
            return EXIT_FAILURE;
        }
        const Tolerance tightest = tolerance(problem, rtol_levels[std::size(rtol_levels) - 1]);
        char note[256];
        std::snprintf(note, sizeof note,
                      "  %-17s %6ld CVODE steps; lsoda at the same tolerance differs by %.2g "
                      "in rtol %.0e weights",
                      problem.name.c_str(), ref.steps, weighted_error(check.y, ref.y, tightest),
                      tightest.rtol);
        notes.push_back(note);
        refs.push_back(ref.y);
    }

    std::printf("lsoda (tovi) against SUNDIALS CVODE %s\n\n", bench::peer_version());
    print_header();
    for (double rtol : rtol_levels) {
        for (std::size_t p = 0; p < problems.size(); ++p)
            compare(problems[p], rtol, refs[p]);
        std::printf("\n");
    }

    std::printf(
        "error: max over outputs and components of |y - ref| / (rtol |ref| + atol)\n"
        "rhs:   all derivative calls, difference-quotient Jacobian columns included\n"
        "       (CVODE: nfe + nfeLS); jacs: Jacobian evaluations, neq rhs calls each\n"
        "time:  median per integration over the runs, the two solvers interleaved;\n"
        "       CVODE built with -O2 from Debian's source package (PEER=system: the unoptimised installed library)\n"
        "CVODE: BDF + Newton + dense DQ Jacobian; kepler Adams + fixed point\n"
        "       objects built once per row and re-initialised for every start\n"
        "lna-*: every output interval is a fresh solver start from the state reached\n"
        "       (lsoda istate 1, CVodeReInit), as the package integrates; counts summed\n\n");
    std::printf("reference: CVODE at rtol %.0e (atol scaled as in the rows)\n", reference_rtol);
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    return EXIT_SUCCESS;
}

// ---- The stiff test set at equal accuracy ------------------------------------

// rtol from 1e-3 to 1e-10 in steps of half a decade.
std::vector<double> test_set_levels()
{
    std::vector<double> levels;
    for (int k = 0; k <= 14; ++k)
        levels.push_back(std::pow(10.0, -3.0 - 0.5 * k));
    return levels;
}

// The state at the last output.
std::vector<double> final_values(const Run& run, int neq)
{
    return std::vector<double>(run.y.end() - neq, run.y.end());
}

// The mixed error of a final state in significant digits over the
// components that ref gives: -log10 max_i |y_i - ref_i| / (|ref_i| + floor).
double significant_digits(const std::vector<double>& y, const std::vector<double>& ref,
                          double floor)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::fabs(y[i] - ref[i]) / (std::fabs(ref[i]) + floor));
    return worst > 0.0 ? -std::log10(worst) : 17.0;
}

struct Point {
    double digits;
    double seconds;
};

// log10 of lsoda's time at the accuracy of each CVODE point, interpolated
// linearly in the digits between the two lsoda points around it (lsoda's
// points ordered by their digits); the ratios to CVODE's time, for the
// CVODE points inside the range lsoda covers.
std::vector<double> ratios_at_equal_accuracy(std::vector<Point> lsoda,
                                             const std::vector<Point>& cvode)
{
    std::sort(lsoda.begin(), lsoda.end(),
              [](const Point& a, const Point& b) { return a.digits < b.digits; });
    std::vector<double> ratios;
    for (const Point& c : cvode) {
        for (std::size_t k = 0; k + 1 < lsoda.size(); ++k) {
            const Point& lo = lsoda[k];
            const Point& hi = lsoda[k + 1];
            if (c.digits < lo.digits || c.digits > hi.digits || hi.digits == lo.digits)
                continue;
            const double w = (c.digits - lo.digits) / (hi.digits - lo.digits);
            const double log_time =
                (1.0 - w) * std::log10(lo.seconds) + w * std::log10(hi.seconds);
            ratios.push_back(std::pow(10.0, log_time) / c.seconds);
            break;
        }
    }
    return ratios;
}

double geometric_mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += std::log(v);
    return std::exp(sum / static_cast<double>(values.size()));
}

void print_test_set_row(const char* solver, const Run& run, double digits, double time,
                        int runs)
{
    if (!run.failure.empty()) {
        std::printf("  %-6s failed: %s\n", solver, run.failure.c_str());
        return;
    }
    std::printf("  %-6s %6.2f %7ld %8ld %6ld %10s %6d%s\n", solver, digits, run.steps,
                run.rhs_calls, run.jac_evals, format_time(time).c_str(), runs,
                run.stiff_restarts > 0 ? "  (restarted in BDF)" : "");
}

int run_test_set()
{
    std::printf("The stiff test set, lsoda (tovi) against SUNDIALS CVODE %s\n\n",
                bench::peer_version());
    // At the loose levels lsoda's warnings (t + h = t, failed starts) would
    // run to many thousands of lines; a failure still shows in its row.
    const int print_flag = eh0001_.print_flag;
    eh0001_.print_flag = 0;
    struct RestoreMessages {
        int flag;
        ~RestoreMessages() { eh0001_.print_flag = flag; }
    } restore{print_flag};
    std::vector<std::string> summary;
    for (const Problem& problem : bench::stiff_test_set()) {
        const Run ref = reference_run(problem);
        if (!ref.failure.empty()) {
            std::fprintf(stderr, "bench: reference for %s failed: %s\n", problem.name.c_str(),
                         ref.failure.c_str());
            return EXIT_FAILURE;
        }
        const std::vector<double> ref_final = final_values(ref, problem.neq);
        const Run check = lsoda_check_run(problem);
        std::printf("%s (%d equations, to t = %g): reference CVODE at rtol %.0e, %ld steps; "
                    "it agrees with the published values to %.1f digits",
                    problem.name.c_str(), problem.neq, problem.outputs.back(), reference_rtol,
                    ref.steps,
                    significant_digits(ref_final, problem.published, problem.error_floor));
        if (check.failure.empty())
            std::printf(", lsoda at the same rtol to %.1f\n",
                        significant_digits(final_values(check, problem.neq), ref_final,
                                                 problem.error_floor));
        else
            std::printf("; lsoda at the same rtol failed: %s\n", check.failure.c_str());
        std::printf("  %-6s %6s %7s %8s %6s %10s %6s\n", "", "digits", "steps", "rhs", "jacs",
                    "time/run", "runs");

        std::vector<Point> lsoda_points, cvode_points;
        std::vector<double> failed_levels;
        for (double rtol : test_set_levels()) {
            const Tolerance tol = tolerance(problem, rtol);
            const SideBySide runs = run_side_by_side(problem, tol);
            const Run& rl = runs.lsoda;
            const Run& rc = runs.cvode;
            const Timings& timing = runs.timing;
            const auto digits = [&](const Run& run) {
                return run.failure.empty() ? significant_digits(final_values(run, problem.neq),
                                                                ref_final, problem.error_floor)
                                           : 0.0;
            };
            const double dl = digits(rl);
            const double dc = digits(rc);
            std::printf("rtol %.1e atol %.1e\n", tol.rtol, tol.atol);
            print_test_set_row("lsoda", rl, dl, timing.lsoda, timing.runs);
            print_test_set_row("CVODE", rc, dc, timing.cvode, timing.runs);
            if (rl.stiff_restarts > 0)
                failed_levels.push_back(rtol);
            if (rl.failure.empty() && rc.failure.empty()) {
                lsoda_points.push_back({dl, timing.lsoda});
                cvode_points.push_back({dc, timing.cvode});
            }
        }
        const std::vector<double> ratios = ratios_at_equal_accuracy(lsoda_points, cvode_points);
        char line[256];
        if (ratios.empty()) {
            std::snprintf(line, sizeof line, "  %-15s no accuracy that both reach",
                          problem.name.c_str());
        } else {
            std::snprintf(line, sizeof line, "  %-15s %5.2f  (%.2f to %.2f over %zu CVODE points)",
                          problem.name.c_str(), geometric_mean(ratios),
                          *std::min_element(ratios.begin(), ratios.end()),
                          *std::max_element(ratios.begin(), ratios.end()), ratios.size());
        }
        std::string entry = line;
        if (!failed_levels.empty()) {
            std::snprintf(line, sizeof line, "; lsoda_'s own start fails at %zu of the levels "
                          "(rtol %.0e to %.0e) and is restarted in BDF",
                          failed_levels.size(), failed_levels.front(), failed_levels.back());
            entry += line;
        }
        summary.push_back(entry);
        std::printf("\n");
    }
    std::printf("lsoda/CVODE time at equal accuracy (geometric mean over the CVODE points,\n"
                "lsoda's time interpolated to each point's digits):\n");
    for (const std::string& entry : summary)
        std::printf("%s\n", entry.c_str());
    std::printf("\ndigits: -log10 max_i |y_i - ref_i| / (|ref_i| + floor) at the end point,\n"
                "        floor atol/rtol (E5: 1e-22); the reference is CVODE at rtol %.0e\n"
                "CVODE:  BDF + Newton + dense difference-quotient Jacobian\n",
                reference_rtol);
    return EXIT_SUCCESS;
}

int run_profile(int count, const std::string& prefix, bool peer)
{
    std::vector<Problem> problems = all_problems();
    for (Problem& problem : bench::stiff_test_set())
        problems.push_back(problem);
    Run run;
    int profiled = 0;
    for (const Problem& problem : problems) {
        if (!problem.peer_bdf)  // the non-stiff problem
            continue;
        if (problem.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        ++profiled;
        for (double rtol : rtol_levels) {
            auto session = bench::make_lsoda_session(problem, tolerance(problem, rtol));
            auto cvode = bench::make_cvode_session(problem, tolerance(problem, rtol));
            for (int k = 0; k < count; ++k) {
                if (peer)
                    bench::run_cvode(*cvode, run);
                else
                    bench::run_lsoda(session, run);
                if (!run.failure.empty()) {
                    std::fprintf(stderr, "bench: %s failed: %s\n", problem.name.c_str(),
                                 run.failure.c_str());
                    return EXIT_FAILURE;
                }
            }
            std::printf("profiled %d %s integrations of %s at rtol %.0e: %ld steps, %ld rhs, "
                        "%ld jacs each\n",
                        count, peer ? "CVODE" : "lsoda", problem.name.c_str(), rtol, run.steps,
                        run.rhs_calls,
                        run.jac_evals);
        }
    }
    if (profiled == 0) {
        std::fprintf(stderr, "bench: no stiff or LNA problem is named %s...\n", prefix.c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

// FNV-1a over the bytes of the values: equal digests mean equal values to
// the last bit.
std::uint64_t digest_of(const std::vector<double>& values)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (double v : values) {
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char b : bytes) {
            hash ^= b;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

// One lsoda run of every problem of both tables at every level of the test
// set: its counts and a digest of all its outputs. Two builds of the solver
// that print the same lines take the same steps and compute the same
// values.
int run_digest()
{
    std::vector<Problem> problems = all_problems();
    for (Problem& problem : bench::stiff_test_set())
        problems.push_back(problem);
    for (const Problem& problem : problems) {
        for (double rtol : test_set_levels()) {
            auto session = bench::make_lsoda_session(problem, tolerance(problem, rtol));
            Run run;
            bench::run_lsoda(session, run);
            std::printf("%-18s rtol %.1e: %ld steps, %ld rhs, %ld jacs, %d restarts, digest "
                        "%016llx%s%s\n",
                        problem.name.c_str(), rtol, run.steps, run.rhs_calls, run.jac_evals,
                        run.stiff_restarts, static_cast<unsigned long long>(digest_of(run.y)),
                        run.failure.empty() ? "" : ", ", run.failure.c_str());
        }
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool peer = argc >= 2 && std::strcmp(argv[1], "--profile-peer") == 0;
    if ((argc == 3 || argc == 4) && (peer || std::strcmp(argv[1], "--profile") == 0)) {
        const int count = std::atoi(argv[2]);
        if (count > 0)
            return run_profile(count, argc == 4 ? argv[3] : "", peer);
    }
    if (argc == 1)
        return run_table() == EXIT_SUCCESS ? run_test_set() : EXIT_FAILURE;
    if (argc == 2 && std::strcmp(argv[1], "--test-set") == 0)
        return run_test_set();
    if (argc == 2 && std::strcmp(argv[1], "--digest") == 0)
        return run_digest();
    std::fprintf(stderr, "usage: %s [--test-set | --digest | --profile[-peer] COUNT [NAME]]\n",
                 argv[0]);
    return EXIT_FAILURE;
}
