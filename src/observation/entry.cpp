// The filter's .Call entry points.
//
//   .Call(C_tovi_filter, model, parameters, n, system_size, rtol, atol, variant,
//         times, observations, P, sigma, initial_mean, initial_cov, keep)
//
// model is the derivative function of an n-species model; variant is 1
// (restarting) or 4 (non-restarting), the codes of the matching likelihood
// methods; times has T increasing values; observations is q x T (NaN where
// a quantity is missing at a time), P q x n, sigma q measurement standard
// deviations; initial_mean (n) and initial_cov (n x n) are the state at
// times[1] once the first column has been taken into account, which the
// filter does not score again. The result is the log-likelihood, or with
// keep = TRUE a list of it and the per-time moments (see run_filter).
//
//   .Call(C_tovi_condition, mean, cov, P, sigma, y)
//
// One Kalman update of N(mean, cov) on y = P X + e, the one the filter makes
// at every time: a list of the log-density, the conditioned mean and
// covariance.

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "boundary.h"
#include "filter.h"

namespace {

using tovi::ArgumentChecker;

// A double vector of exactly `length` values, all finite unless NaN is
// allowed (NA and NaN then pass; infinities never do). An R matrix's
// dimensions, when it has them, must be rows x cols.
const double* exact_reals(const ArgumentChecker& check, SEXP value, const char* name,
                          R_xlen_t length, const char* what, bool allow_nan = false,
                          int rows = -1, int cols = -1)
{
    if (TYPEOF(value) != REALSXP)
        check.fail("'%s' must be a double vector", name);
    if (XLENGTH(value) != length)
        check.fail("'%s' has %lld values but %s needs %lld", name,
                   static_cast<long long>(XLENGTH(value)), what,
                   static_cast<long long>(length));
    if (rows >= 0) {
        SEXP dims = Rf_getAttrib(value, R_DimSymbol);
        if (dims != R_NilValue &&
            (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 || INTEGER(dims)[0] != rows ||
             INTEGER(dims)[1] != cols))
            check.fail("'%s' must be a %d x %d matrix", name, rows, cols);
    }
    const double* x = REAL(value);
    for (R_xlen_t i = 0; i < length; ++i) {
        if (std::isfinite(x[i]) || (allow_nan && std::isnan(x[i])))
            continue;
        check.fail("'%s' has %s value at position %lld", name,
                   std::isnan(x[i]) ? "a missing" : "an infinite", static_cast<long long>(i + 1));
    }
    return x;
}

// sigma: q >= 1 standard deviations of at least 0.
int check_sigma(const ArgumentChecker& check, SEXP sigma)
{
    if (TYPEOF(sigma) != REALSXP || XLENGTH(sigma) < 1)
        check.fail("'sigma' must be a double vector of one standard deviation per observed "
                   "quantity");
    if (XLENGTH(sigma) > 100000)
        check.fail("'sigma' has %lld values; at most 100000 observed quantities are supported",
                   static_cast<long long>(XLENGTH(sigma)));
    const int q = static_cast<int>(XLENGTH(sigma));
    const double* s = exact_reals(check, sigma, "sigma", q, "P");
    for (int j = 0; j < q; ++j)
        if (s[j] < 0.0)
            check.fail("'sigma' must be at least 0, but value %d is %g", j + 1, s[j]);
    return q;
}

// A covariance: symmetric to rounding, with a non-negative diagonal.
const double* check_covariance(const ArgumentChecker& check, SEXP value, const char* name,
                               int n)
{
    const R_xlen_t nn = static_cast<R_xlen_t>(n) * n;
    const double* c = exact_reals(check, value, name, nn, "n x n", false, n, n);
    for (int j = 0; j < n; ++j) {
        if (c[j + static_cast<R_xlen_t>(n) * j] < 0.0)
            check.fail("'%s' has a negative variance at [%d, %d]", name, j + 1, j + 1);
        for (int i = j + 1; i < n; ++i) {
            const double a = c[i + static_cast<R_xlen_t>(n) * j];
            const double b = c[j + static_cast<R_xlen_t>(n) * i];
            if (std::fabs(a - b) > 1e-10 * (std::fabs(a) + std::fabs(b)) + 1e-300)
                check.fail("'%s' is not symmetric: [%d, %d] is %g but [%d, %d] is %g", name,
                           i + 1, j + 1, a, j + 1, i + 1, b);
        }
    }
    return c;
}

int check_species(const ArgumentChecker& check, SEXP n_value)
{
    const int n = check.integer_scalar(n_value, "n");
    if (n < 1 || n > 1000)
        check.fail("'n' must be from 1 to 1000 species, not %d", n);
    return n;
}

double positive(const ArgumentChecker& check, SEXP value, const char* name)
{
    const double x = check.real_scalar(value, name);
    if (!(x > 0.0) || !std::isfinite(x))
        check.fail("'%s' must be a finite number above 0, not %g", name, x);
    return x;
}

struct Checked {
    tovi::FilterProblem problem;
    bool keep;
};

Checked check_filter(SEXP model, SEXP parameters, SEXP n_value, SEXP system_size, SEXP rtol,
                     SEXP atol, SEXP variant, SEXP times, SEXP observations, SEXP p,
                     SEXP sigma, SEXP initial_mean, SEXP initial_cov, SEXP keep)
{
    const ArgumentChecker check("tovi_filter");
    Checked out;
    tovi::FilterProblem& pb = out.problem;
    std::memset(&pb, 0, sizeof pb);

    pb.deriv = check.model(model, "model");
    if (TYPEOF(parameters) != REALSXP)
        check.fail("'parameters' must be a double vector");
    pb.theta = REAL(parameters);
    exact_reals(check, parameters, "parameters", XLENGTH(parameters), "the model");
    pb.n = check_species(check, n_value);
    const int omega = check.integer_scalar(system_size, "system_size");
    if (omega < 1)
        check.fail("'system_size' must be at least 1, not %d", omega);
    pb.omega = omega;
    pb.rtol = positive(check, rtol, "rtol");
    pb.atol = positive(check, atol, "atol");
    const int code = check.integer_scalar(variant, "variant");
    if (code != 1 && code != 4)
        check.fail("'variant' must be 1 (restarting) or 4 (non-restarting), not %d", code);
    pb.restarting = code == 1;

    if (TYPEOF(times) != REALSXP || XLENGTH(times) < 1)
        check.fail("'times' must be a double vector of at least one time");
    if (XLENGTH(times) > R_XLEN_T_MAX / 2 / (static_cast<R_xlen_t>(pb.n) * pb.n + 1))
        check.fail("'times' has too many values");
    pb.ntimes = static_cast<int>(XLENGTH(times));
    pb.times = exact_reals(check, times, "times", pb.ntimes, "itself");
    for (int k = 1; k < pb.ntimes; ++k)
        if (!(pb.times[k] > pb.times[k - 1]))
            check.fail("'times' must increase, but time %d (%g) is not after time %d (%g)",
                       k + 1, pb.times[k], k, pb.times[k - 1]);

    pb.q = check_sigma(check, sigma);
    pb.sigma = REAL(sigma);
    pb.p = exact_reals(check, p, "P", static_cast<R_xlen_t>(pb.q) * pb.n,
                       "q x n (q = length of 'sigma')", false, pb.q, pb.n);
    pb.observations = exact_reals(check, observations, "observations",
                                  static_cast<R_xlen_t>(pb.q) * pb.ntimes,
                                  "q x T (q = length of 'sigma', T = length of 'times')", true,
                                  pb.q, pb.ntimes);
    pb.mean0 = exact_reals(check, initial_mean, "initial_mean", pb.n, "n");
    pb.cov0 = check_covariance(check, initial_cov, "initial_cov", pb.n);

    if (TYPEOF(keep) != LGLSXP || XLENGTH(keep) != 1 || LOGICAL(keep)[0] == NA_LOGICAL)
        check.fail("'keep' must be TRUE or FALSE");
    out.keep = LOGICAL(keep)[0] != 0;
    return out;
}

// A double matrix (slices < 0) or a rows x cols x slices array.
SEXP alloc_array(int rows, int cols, int slices)
{
    const R_xlen_t cells = static_cast<R_xlen_t>(rows) * cols * (slices < 0 ? 1 : slices);
    SEXP value = PROTECT(Rf_allocVector(REALSXP, cells));
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, slices < 0 ? 2 : 3));
    INTEGER(dims)[0] = rows;
    INTEGER(dims)[1] = cols;
    if (slices >= 0)
        INTEGER(dims)[2] = slices;
    Rf_setAttrib(value, R_DimSymbol, dims);
    UNPROTECT(2);
    return value;
}

SEXP named_list(const char* const* names, SEXP* values, int count)
{
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; ++i) {
        SET_VECTOR_ELT(list, i, values[i]);
        SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
}

}  // namespace

extern "C" SEXP tovi_filter(SEXP model, SEXP parameters, SEXP n, SEXP system_size, SEXP rtol,
                            SEXP atol, SEXP variant, SEXP times, SEXP observations, SEXP p,
                            SEXP sigma, SEXP initial_mean, SEXP initial_cov, SEXP keep)
{
    Checked checked;
    tovi::guard([&] {
        checked = check_filter(model, parameters, n, system_size, rtol, atol, variant, times,
                               observations, p, sigma, initial_mean, initial_cov, keep);
    });
    const tovi::FilterProblem& pb = checked.problem;

    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
    tovi::FilterMoments moments;
    SEXP parts[6] = {loglik, R_NilValue, R_NilValue, R_NilValue, R_NilValue, R_NilValue};
    if (checked.keep) {
        parts[1] = PROTECT(alloc_array(pb.n, pb.ntimes, -1));
        parts[2] = PROTECT(alloc_array(pb.n, pb.n, pb.ntimes));
        parts[3] = PROTECT(alloc_array(pb.n, pb.ntimes, -1));
        parts[4] = PROTECT(alloc_array(pb.n, pb.n, pb.ntimes));
        parts[5] = PROTECT(alloc_array(pb.n, pb.n, pb.ntimes - 1));
        moments.predicted_mean = REAL(parts[1]);
        moments.predicted_cov = REAL(parts[2]);
        moments.filtered_mean = REAL(parts[3]);
        moments.filtered_cov = REAL(parts[4]);
        moments.cross_cov = pb.ntimes > 1 ? REAL(parts[5]) : nullptr;
    }

    double total = 0.0;
    tovi::guard([&] { total = tovi::run_filter(pb, moments); });
    REAL(loglik)[0] = total;
    if (!checked.keep) {
        UNPROTECT(1);
        return loglik;
    }
    static const char* const names[] = {"loglik", "predicted_mean", "predicted_cov",
                                        "filtered_mean", "filtered_cov", "cross_cov"};
    SEXP result = named_list(names, parts, 6);
    UNPROTECT(6);
    return result;
}

extern "C" SEXP tovi_condition(SEXP mean, SEXP cov, SEXP p, SEXP sigma, SEXP y)
{
    int n = 0;
    int q = 0;
    tovi::guard([&] {
        const ArgumentChecker check("tovi_condition");
        if (TYPEOF(mean) != REALSXP || XLENGTH(mean) < 1 || XLENGTH(mean) > 1000)
            check.fail("'mean' must be a double vector of 1 to 1000 values");
        n = static_cast<int>(XLENGTH(mean));
        exact_reals(check, mean, "mean", n, "itself");
        check_covariance(check, cov, "cov", n);
        q = check_sigma(check, sigma);
        exact_reals(check, p, "P", static_cast<R_xlen_t>(q) * n,
                    "q x n (q = length of 'sigma', n = length of 'mean')", false, q, n);
        exact_reals(check, y, "y", q, "q", true);
    });

    SEXP conditioned_mean = PROTECT(Rf_duplicate(mean));
    SEXP conditioned_cov = PROTECT(alloc_array(n, n, -1));
    std::memcpy(REAL(conditioned_cov), REAL(cov), sizeof(double) * n * n);
    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
    Rf_setAttrib(conditioned_mean, R_NamesSymbol, R_NilValue);

    double term = 0.0;
    tovi::guard([&] {
        tovi::UpdateWork work(n, q);
        // Exact arithmetic on given moments: no solver error to allow for.
        term = tovi::kalman_update(REAL(p), REAL(sigma), REAL(y), REAL(conditioned_mean),
                                   REAL(conditioned_cov), 0.0, work);
    });
    REAL(loglik)[0] = term;
    static const char* const names[] = {"loglik", "mean", "cov"};
    SEXP parts[3] = {loglik, conditioned_mean, conditioned_cov};
    SEXP result = named_list(names, parts, 3);
    UNPROTECT(3);
    return result;
}
