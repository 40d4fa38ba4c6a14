// The fitting loops on a likelihood of the test's own: a quadratic in the
// log-parameters standing in for tovi::llik, so that the loops run without
// the solver and every evaluation can be counted, refused or interrupted.
//
// Expected iterates come from GSL's minimisers driven directly by the test
// on the same function, not from the loops under test.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gsl/gsl_multimin.h>
#include <gtest/gtest.h>

#include "contracts/fitting/inference.h"
#include "contracts/likelihood.h"
#include "host_capture.h"
#include "support/error.h"
#include "support/gsl_support.h"

namespace {

// log L = -1/2 sum_i w_i (log theta_i - c_i)^2 - rho (log theta_0 - c_0)(log theta_1 - c_1)
constexpr int max_parameters = 6;
const double centre[max_parameters] = {0.3, -0.7, 1.1, 0.0, -0.4, 0.8};
const double weight[max_parameters] = {4.0, 1.0, 9.0, 2.0, 0.5, 3.0};
constexpr double rho = 0.6;

double quadratic_loglik(const double* theta, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = std::log(theta[i]) - centre[i];
        sum -= 0.5 * weight[i] * d * d;
    }
    if (n >= 2)
        sum -= rho * (std::log(theta[0]) - centre[0]) * (std::log(theta[1]) - centre[1]);
    return sum;
}

// The fake likelihood's controls.
int llik_calls = 0;
int fail_at_call = 0;  // throw on this call (0: never)

}  // namespace

namespace tovi {

double llik(model_context** ctx, double* theta)
{
    ++llik_calls;
    if (llik_calls == fail_at_call)
        throw Error("fake likelihood failed");
    return quadratic_loglik(theta, (*ctx)->npar);
}

}  // namespace tovi

namespace {

// A record for n parameters, all starting at log 1 = 0 with steps 1, owning
// its vectors.
struct Fit {
    explicit Fit(int n)
        : logpar(tovi::make_vector_zero(n)), steps(tovi::make_vector(n))
    {
        gsl_vector_set_all(steps.get(), 1.0);
        record = model_context{};
        record.npar = n;
        record.method = tovi::method_concentrations;
        record.maxiter = 100000;
        record.tol = 1e-8;
        record.logpar = logpar.get();
        record.steps = steps.get();
        handle = &record;
    }
    std::vector<double> point() const
    {
        return std::vector<double>(logpar->data, logpar->data + logpar->size);
    }

    tovi::GslVector logpar;
    tovi::GslVector steps;
    model_context record;
    model_context* handle;
};

class FittingLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovi::test::reset_capture();
        tovi::test::interrupt_after = 0;
        llik_calls = 0;
        fail_at_call = 0;
    }
    void TearDown() override { tovi::test::interrupt_after = 0; }

    // The internal functions leave GSL's handler to their boundary.
    tovi::GslErrorScope gsl_errors;
};

// The objective as my_f and proflik_f see it, for GSL driven by the test:
// exp of the free entries, the fixed ones in their places.
struct Reduced {
    int n;
    int fixed;     // -1: none
    int fixed2;    // -1: none
    double value;  // natural-scale value of both fixed parameters
    int calls;
};

double reduced_objective(const gsl_vector* x, void* params)
{
    Reduced* r = static_cast<Reduced*>(params);
    ++r->calls;
    double theta[max_parameters];
    std::size_t j = 0;
    for (int i = 0; i < r->n; ++i)
        theta[i] = (i == r->fixed || i == r->fixed2) ? r->value : std::exp(gsl_vector_get(x, j++));
    return -quadratic_loglik(theta, r->n);
}

// The state of a simplex run by the test after each iteration.
struct SimplexTrace {
    std::vector<double> size;
    std::vector<std::vector<double>> x;
    std::vector<double> f;
    std::vector<int> calls;  // objective calls up to and including the iteration
};

SimplexTrace trace_simplex(Reduced objective, int m, int iterations)
{
    gsl_multimin_function function{reduced_objective, static_cast<std::size_t>(m), &objective};
    tovi::GslVector start = tovi::make_vector_zero(m);
    tovi::GslVector steps = tovi::make_vector(m);
    gsl_vector_set_all(steps.get(), 1.0);
    gsl_multimin_fminimizer* s =
        gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex, m);
    gsl_multimin_fminimizer_set(s, &function, start.get(), steps.get());
    SimplexTrace trace;
    trace.size.push_back(0.0);  // index 0: before the first iteration
    trace.x.emplace_back();
    trace.f.push_back(0.0);
    trace.calls.push_back(objective.calls);
    for (int k = 1; k <= iterations; ++k) {
        gsl_multimin_fminimizer_iterate(s);
        trace.size.push_back(gsl_multimin_fminimizer_size(s));
        trace.x.emplace_back(s->x->data, s->x->data + m);
        trace.f.push_back(s->fval);
        trace.calls.push_back(objective.calls);
    }
    gsl_multimin_fminimizer_free(s);
    return trace;
}

// The first iteration k, a multiple of `every`, whose size is below every
// earlier size, and a tolerance that the simplex meets first there.
bool first_record_at_multiple(const SimplexTrace& trace, int every, int* k, double* tol)
{
    double smallest = trace.size[1];
    for (int i = 2; i < static_cast<int>(trace.size.size()); ++i) {
        if (i % every == 0 && trace.size[i] < smallest) {
            *k = i;
            *tol = 0.5 * (trace.size[i] + smallest);
            return true;
        }
        smallest = std::min(smallest, trace.size[i]);
    }
    return false;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string values(const char* pattern, const std::vector<double>& x)
{
    std::string text;
    for (double v : x)
        text += format(pattern, std::exp(v));
    return text;
}

TEST_F(FittingLoops, SimplexConvergedOnAHundredthIterationPrintsBothBlocks)
{
    const int n = 6;
    const SimplexTrace trace = trace_simplex(Reduced{n, -1, -1, 0.0, 0}, n, 1000);
    int k = 0;
    double tol = 0.0;
    ASSERT_TRUE(first_record_at_multiple(trace, 100, &k, &tol));

    Fit fit(n);
    fit.record.tol = tol;
    tovi::optim(&fit.handle);

    const std::string expected =
        format("after %5d iterations converged to log-minimum at\n", k) +
        values("%6.6f ", trace.x[k]) + "\n" +
        format("f() = %7.3f size = %1.3e\n", trace.f[k], trace.size[k]);
    std::string progress;
    for (int j = 100; j <= k; j += 100) {
        progress += format("%5d: ", j) + values("%3.3f ", trace.x[j]) +
                    format("f() = %7.5f log-size = %.3f\n", trace.f[j], trace.size[j]);
    }
    // Earlier hundreds print their progress; the last one follows the
    // converged block.
    const std::string last = progress.substr(progress.rfind('\n', progress.size() - 2) + 1);
    EXPECT_EQ(tovi::test::console_text(),
              progress.substr(0, progress.size() - last.size()) + expected + last);
    EXPECT_EQ(fit.point(), trace.x[k]);
    EXPECT_EQ(llik_calls, trace.calls[k]);
}

TEST_F(FittingLoops, SimplexCapCountsIterationsUnsigned)
{
    const int n = 3;
    const SimplexTrace trace = trace_simplex(Reduced{n, -1, -1, 0.0, 0}, n, 400);
    struct Case {
        int maxiter;
        int iterations;
    };
    // Converged runs cannot end before tol is met: with tol 0 only the cap
    // (or nothing, for a negative one) stops the loop.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{250, 250}}) {
        SCOPED_TRACE(c.maxiter);
        llik_calls = 0;
        Fit fit(n);
        fit.record.tol = 0.0;
        fit.record.maxiter = c.maxiter;
        tovi::optim(&fit.handle);
        EXPECT_EQ(fit.point(), trace.x[c.iterations]);
        EXPECT_EQ(llik_calls, trace.calls[c.iterations]);
    }

    // A negative cap never stops the loop by itself: it runs to convergence.
    int converged_at = 0;
    for (int k = 1; k < static_cast<int>(trace.size.size()); ++k) {
        if (trace.size[k] < 1e-6) {
            converged_at = k;
            break;
        }
    }
    ASSERT_GT(converged_at, 0);
    tovi::test::reset_capture();
    Fit fit(n);
    fit.record.tol = 1e-6;
    fit.record.maxiter = -1;
    tovi::optim(&fit.handle);
    EXPECT_EQ(fit.point(), trace.x[converged_at]);
    EXPECT_EQ(tovi::test::console_lines().at((converged_at - 1) / 100),
              format("after %5d iterations converged to log-minimum at", converged_at));
}

TEST_F(FittingLoops, ProfileConvergedOnAFiftiethIterationShowsProgressAndNoWarning)
{
    const int n = 5;
    const int fixed = 2;
    const double value = 2.0;
    const SimplexTrace trace = trace_simplex(Reduced{n, fixed, -1, value, 0}, n - 1, 1000);
    int k = 0;
    double tol = 0.0;
    ASSERT_TRUE(first_record_at_multiple(trace, 50, &k, &tol));

    Fit fit(n);
    gsl_vector_set(fit.logpar.get(), fixed, 42.0);
    fit.record.tol = tol;
    fit.record.pindex = fixed;
    fit.record.pvalue = value;
    fit.record.verbose = 1;
    const double result = tovi::proflik(&fit.handle);

    std::string progress;
    for (int j = 50; j <= k; j += 50) {
        progress += format("%5d: ", j) + values("%3.3f ", trace.x[j]) +
                    format("f() = %7.3f log-size = %.3f\n", trace.f[j], trace.size[j]);
    }
    EXPECT_EQ(tovi::test::console_text(), progress);
    EXPECT_TRUE(tovi::test::deferred_r_warnings().empty());
    EXPECT_EQ(result, trace.f[k]);
    // The free entries come back in their own places; the fixed one stays.
    std::vector<double> expected = trace.x[k];
    expected.insert(expected.begin() + fixed, 42.0);
    EXPECT_EQ(fit.point(), expected);
}

TEST_F(FittingLoops, ProfileAtTheCapRecordsOneWarningAndPrintsNothingQuietly)
{
    Fit fit(4);
    fit.record.tol = 0.0;
    fit.record.maxiter = 120;
    fit.record.pindex = 3;
    fit.record.pindex2 = 1;
    fit.record.pvalue = 1.5;
    fit.record.pvalue2 = 0.5;
    const std::vector<double> start = fit.point();
    tovi::proflik2(&fit.handle);
    EXPECT_EQ(tovi::test::deferred_r_warnings(),
              std::vector<std::string>{"for theta[3] the proflik did not converge\n"});
    EXPECT_EQ(tovi::test::console_text(), "");
    EXPECT_EQ(fit.point(), start);
}

// Each loop checks for an interrupt once per iteration, before it: an
// interrupt at the k-th check leaves k - 1 iterations done, ends the loop
// with everything freed (the sanitizer build checks for leaks) and leaves
// logpar untouched.
TEST_F(FittingLoops, AnInterruptEndsEveryLoopWithinOneIteration)
{
    const int n = 3;
    const SimplexTrace full = trace_simplex(Reduced{n, -1, -1, 0.0, 0}, n, 10);
    const SimplexTrace profile = trace_simplex(Reduced{n, 0, -1, 1.0, 0}, n - 1, 10);
    struct Case {
        const char* name;
        int (*run)(model_context**);
    };
    const Case cases[] = {
        {"optim", [](model_context** ctx) { return tovi::optim(ctx); }},
        {"optim2", [](model_context** ctx) { return tovi::optim2(ctx); }},
        {"proflik", [](model_context** ctx) { return static_cast<int>(tovi::proflik(ctx)); }},
        {"proflik2", [](model_context** ctx) { return static_cast<int>(tovi::proflik2(ctx)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        llik_calls = 0;
        Fit fit(n);
        fit.record.pindex = 0;
        fit.record.pindex2 = 2;
        fit.record.pvalue = fit.record.pvalue2 = 1.0;
        tovi::test::interrupt_after = 4;
        try {
            c.run(&fit.handle);
            ADD_FAILURE() << "the loop was not interrupted";
        } catch (const tovi::test::CallEnded& ended) {
            EXPECT_STREQ(ended.what(), "interrupted");
        }
        EXPECT_EQ(fit.point(), std::vector<double>(n, 0.0));
        if (std::string(c.name) == "optim") {
            EXPECT_EQ(llik_calls, full.calls[3]);
        } else if (std::string(c.name) == "proflik") {
            EXPECT_EQ(llik_calls, profile.calls[3]);
        }
    }
}

// The Hessian polls for an interrupt between its objective evaluations, so
// a Hessian of slow evaluations stops within one of them.
TEST_F(FittingLoops, AnInterruptEndsTheHessianWithinOneRow)
{
    const int n = 4;
    Fit fit(n);
    tovi::GslMatrix h = tovi::make_matrix(n, n);
    tovi::GslVector x = tovi::make_vector_zero(n);
    llik_calls = 0;
    tovi::test::interrupt_after = 2;
    try {
        const objective_fn objective = [](const gsl_vector* point, void* params) {
            return tovi::my_f(point, static_cast<model_context*>(params));
        };
        tovi::hessian(x.get(), objective, &fit.record, 0.01, h.get());
        ADD_FAILURE() << "the Hessian was not interrupted";
    } catch (const tovi::test::CallEnded& ended) {
        EXPECT_STREQ(ended.what(), "interrupted");
    }
    // 1 + 4n + 2n(n - 1) = 41 evaluations without the interrupt; the second
    // poll comes after the first row's mixed differences at the latest.
    EXPECT_GT(llik_calls, 0);
    EXPECT_LE(llik_calls, 1 + 4 + 2 * (n - 1) + 4);
    tovi::test::interrupt_after = 0;
}

// An exception from the likelihood while GSL is calling the objective is
// parked, GSL is left normally, and the same exception comes out of the
// loop. Nothing is evaluated after it, and the next fit starts clean.
TEST_F(FittingLoops, ALikelihoodErrorUnderGslLeavesTheLoopUnchanged)
{
    struct Case {
        const char* name;
        int fail_at;
        void (*run)(model_context**);
    };
    const Case cases[] = {
        {"optim, starting", 2, [](model_context** ctx) { tovi::optim(ctx); }},
        {"optim, iterating", 30, [](model_context** ctx) { tovi::optim(ctx); }},
        // The first value is my_f; the next calls are mlik under
        // gsl_deriv_central under numgrad under my_fdf under BFGS.
        {"optim2, first gradient", 3, [](model_context** ctx) { tovi::optim2(ctx); }},
        {"optim2, iterating", 60, [](model_context** ctx) { tovi::optim2(ctx); }},
        {"proflik", 10, [](model_context** ctx) { tovi::proflik(ctx); }},
        {"proflik2", 10, [](model_context** ctx) { tovi::proflik2(ctx); }},
        {"varcov", 7, [](model_context** ctx) {
             double uc[3], es[3], lc[3];
             tovi::varcov(ctx, (*ctx)->logpar, uc, es, lc);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        llik_calls = 0;
        fail_at_call = c.fail_at;
        Fit fit(3);
        fit.record.pindex = 1;
        fit.record.pindex2 = 0;
        fit.record.pvalue = fit.record.pvalue2 = 1.0;
        fit.record.hess_step = 0.01;
        try {
            c.run(&fit.handle);
            ADD_FAILURE() << "no exception";
        } catch (const tovi::Error& error) {
            EXPECT_STREQ(error.what(), "fake likelihood failed");
        }
        EXPECT_EQ(llik_calls, c.fail_at);
        EXPECT_EQ(fit.point(), std::vector<double>(3, 0.0));

        fail_at_call = 0;
        c.run(&fit.handle);
    }
}

TEST_F(FittingLoops, NumgradLeavesTheRecordOnTheLastParameter)
{
    Fit fit(3);
    tovi::GslVector x = tovi::make_vector(3);
    for (int i = 0; i < 3; ++i)
        gsl_vector_set(x.get(), i, 0.1 * i);
    tovi::GslVector g = tovi::make_vector(3);
    tovi::numgrad(x.get(), &fit.record, g.get());
    EXPECT_EQ(fit.record.pindex, 2);
    EXPECT_EQ(fit.record.base_logpar, x->data);
    // d(-log L)/dx_i of the quadratic, in closed form.
    for (int i = 0; i < 3; ++i) {
        double expected = weight[i] * (0.1 * i - centre[i]);
        if (i < 2)
            expected += rho * (0.1 * (1 - i) - centre[1 - i]);
        EXPECT_NEAR(gsl_vector_get(g.get(), i), expected, 1e-8) << i;
    }
}

// mlik replaces entry pindex of the parameter array and reads every other
// entry through base_logpar; a record that names no parameter, or has no
// point, is refused before anything is written or evaluated.
TEST_F(FittingLoops, MlikRefusesARecordWithoutAParameterToVary)
{
    struct Case {
        int pindex;
        bool with_point;
    };
    for (const Case& c : {Case{2, true}, Case{3, true}, Case{-1, true}, Case{0, false}}) {
        SCOPED_TRACE(testing::Message() << "pindex " << c.pindex << ", point "
                                        << c.with_point);
        Fit fit(2);
        double point[2] = {0.25, -0.5};
        fit.record.base_logpar = c.with_point ? point : nullptr;
        fit.record.pindex = c.pindex;
        llik_calls = 0;
        EXPECT_THROW(tovi::mlik(0.1, &fit.record), tovi::Error);
        EXPECT_EQ(llik_calls, 0);
    }

    // The accepted case, against the quadratic in closed form.
    Fit fit(2);
    double point[2] = {0.25, -0.5};
    fit.record.base_logpar = point;
    fit.record.pindex = 1;
    const double theta[2] = {std::exp(0.25), std::exp(0.1)};
    EXPECT_NEAR(tovi::mlik(0.1, &fit.record), -quadratic_loglik(theta, 2), 1e-14);
}

}  // namespace
