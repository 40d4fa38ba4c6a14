// The filter's .Call entry points.
//
//   .Call(C_tovi_filter, model, parameters, n, system_size, rtol, atol, variant,
//         times, observations, P, sigma, initial_mean, initial_cov, keep, law,
//         offset, breaks, numbers, events)
//
// model is the derivative function of an n-species model; variant is 1
// (restarting) or 4 (non-restarting), the codes of the matching likelihood
// methods; times has T increasing values; observations is q x T (NaN where
// a quantity is missing at a time), P q x n, sigma q measurement standard
// deviations; initial_mean (n) and initial_cov (n x n) are the state at
// times[1] once the first column has been taken into account, which the
// filter does not score again. law is NULL (Gaussian noise of sd sigma) or
// a 3 x q matrix of the observation laws (a_i, b_i, c_i) of FilterProblem:
// a_i above 0, b_i and c_i at least 0; offset NULL or q values that the
// observations are taken less of (y = P x + offset + e, a law's scale
// applied to both). breaks and numbers are the pieces of the series' inputs
// (input_pieces.h; both empty for a model without inputs), whose numbers
// follow the parameters and through which every interval is integrated
// piece by piece. events is NULL or the events on the state at the breaks,
// list(start, species, action, value) as input_pieces.h reads them, applied
// where the integration reaches their breaks: those at an observation time
// after the observation there is scored (the R layer resets the counters of
// incidence quantities so, with a "set 0" event on each after every
// observation time). The result is the
// log-likelihood, or with keep = TRUE a list of it and the per-time moments
// (see run_filter).
//
//   .Call(C_tovi_condition, mean, cov, P, sigma, y)
//
// One Kalman update of N(mean, cov) on y = P X + e, the one the filter makes
// at every time: a list of the log-density, the conditioned mean and
// covariance.
//
//   .Call(C_tovi_filter_problem_new, model, jacobian, npar, n, system_size,
//         rtol, atol, variant, P, times, observations, nconstant, inputs)
//
// The filter's likelihood problem of S series as an external pointer (tag
// "tovi_filter_problem", freed by its finalizer): times and observations
// are lists of S double vectors, the T increasing times of a series and its
// T x q observations (NaN where missing; one column per quantity, as R
// keeps them), both read in place and kept by the pointer; P the q x n
// observation matrix;
// npar counts the model's rates; jacobian is NULL or the address of the
// model's analytic Jacobian, with which the intervals are integrated in the
// block structure of the LNA (NULL: the dense solver of C_tovi_filter);
// nconstant counts the constants of every series that follow the rates in
// the model's parameters (the totals of a model's conservation laws);
// inputs is NULL or a list of list(breaks, numbers[, events]) per series,
// the pieces of its inputs (input_pieces.h), whose numbers follow the
// constants and through which every interval is integrated piece by piece,
// with the events of its breaks as in C_tovi_filter.
//
//   .Call(C_tovi_filter_problem_loglik, problem, rates, sigma, start_loglik,
//         start_mean, start_cov, counted, threads, strict, constants, offsets,
//         max_steps, law)
//
// The filter's log-likelihood at each of count points, on up to threads
// threads: rates is npar x count (or npar values for one point), sigma
// q x count, and for every series of every point (series after series of a
// point) the start state at its first time with the log-density of its
// first row: start_loglik S x count, start_mean n x S x count, start_cov
// n x n x S x count. counted (count integers from 0 to S) says how many
// series count for each point: the others are not evaluated. A series
// whose start has log-density -Inf is -Inf without a run, and a point's
// sum ends with the series that makes it -Inf, as a run of C_tovi_filter
// for each series in turn ends. A point's rates, sigma and starts are
// checked, series by series, as C_tovi_filter checks them, and refused
// values fail the point with its message. strict is that of
// C_tovi_problem_loglik: TRUE raises the first failure, FALSE makes such a
// point NaN with attributes "errors" and "outcome" (the outcomes as data),
// NA writes nothing and gives NULL unless every point has a value and the
// solver had nothing to say; max_steps is its step budget of a point,
// shared out over the series by their intervals. constants (nconstant x S x count, NULL when nconstant is 0) are the
// series' constants at each point, offsets NULL or q x S x count values
// that the series' observations are taken less of (y = P x + offset + e).
// law is NULL or 3 x q x count: each point's observation laws, as the law
// of C_tovi_filter.
//
//   .Call(C_tovi_filter_problem_ready, problem)
//
// TRUE when problem is a live filter problem; FALSE for one that lost its
// address (saved and restored, or sent to another process).

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "entry/external_pointer.h"
#include "entry/point_results.h"
#include "observation/filter.h"
#include "observation/filter_problem.h"
#include "support/boundary.h"

namespace {

using tovi::ArgumentChecker;

// The largest number of observed quantities.
constexpr int most_quantities = 100000;

// q standard deviations, finite and at least 0.
void check_sigma_values(const ArgumentChecker& check, const double* s, int q)
{
    check.finite_values(s, q, "sigma");
    for (int j = 0; j < q; ++j)
        if (s[j] < 0.0)
            check.fail("'sigma' must be at least 0, but value %d is %g", j + 1, s[j]);
}

// sigma: q >= 1 standard deviations of at least 0.
int check_sigma(const ArgumentChecker& check, SEXP sigma)
{
    if (TYPEOF(sigma) != REALSXP || XLENGTH(sigma) < 1)
        check.fail("'sigma' must be a double vector of one standard deviation per observed "
                   "quantity");
    if (XLENGTH(sigma) > most_quantities)
        check.fail("'sigma' has %lld values; at most %d observed quantities are supported",
                   static_cast<long long>(XLENGTH(sigma)), most_quantities);
    const int q = static_cast<int>(XLENGTH(sigma));
    check_sigma_values(check, REAL(sigma), q);
    return q;
}

// q observation laws (a_i, b_i, c_i): a_i finite and above 0, b_i and c_i
// finite and at least 0.
void check_law_values(const ArgumentChecker& check, const double* law, int q)
{
    check.finite_values(law, static_cast<R_xlen_t>(tovi::law_values) * q, "law");
    for (int j = 0; j < q; ++j) {
        const double* one = law + tovi::law_values * j;
        if (!(one[0] > 0.0) || one[1] < 0.0 || one[2] < 0.0)
            check.fail("'law' of quantity %d must have a scale above 0 and variance "
                       "coefficients of at least 0, not (%g, %g, %g)",
                       j + 1, one[0], one[1], one[2]);
    }
}

// law: NULL, or the 3 x q laws of q quantities.
const double* check_law(const ArgumentChecker& check, SEXP law, int q)
{
    if (law == R_NilValue)
        return nullptr;
    const double* values = check.exact_reals(law, "law",
                                             static_cast<R_xlen_t>(tovi::law_values) * q,
                                             "3 x q (q = length of 'sigma')", false,
                                             tovi::law_values, q);
    check_law_values(check, values, q);
    return values;
}

// n x n values of a covariance: finite, symmetric to rounding, with a
// non-negative diagonal.
void check_covariance_values(const ArgumentChecker& check, const double* c, const char* name,
                             int n)
{
    check.finite_values(c, static_cast<R_xlen_t>(n) * n, name);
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
}

// A covariance as an R matrix (or vector) of n x n doubles.
const double* check_covariance(const ArgumentChecker& check, SEXP value, const char* name,
                               int n)
{
    const double* c = check.exact_reals(value, name, static_cast<R_xlen_t>(n) * n, "n x n",
                                        false, n, n);
    check_covariance_values(check, c, name, n);
    return c;
}

// The system size, the tolerances and the variant of a filter run.
void check_settings(const ArgumentChecker& check, SEXP system_size, SEXP rtol, SEXP atol,
                    SEXP variant, tovi::FilterProblem& pb)
{
    pb.omega = check.system_size(system_size, "system_size");
    pb.rtol = check.positive_number(rtol, "rtol");
    pb.atol = check.positive_number(atol, "atol");
    const int code = check.integer_scalar(variant, "variant");
    if (code != 1 && code != 4)
        check.fail("'variant' must be 1 (restarting) or 4 (non-restarting), not %d", code);
    pb.restarting = code == 1;
}

// The increasing observation times of a series of n species.
const double* check_times(const ArgumentChecker& check, SEXP times, const char* name, int n,
                          int& ntimes)
{
    if (TYPEOF(times) != REALSXP || XLENGTH(times) < 1)
        check.fail("'%s' must be a double vector of at least one time", name);
    if (XLENGTH(times) > R_XLEN_T_MAX / 2 / (static_cast<R_xlen_t>(n) * n + 1))
        check.fail("'%s' has too many values", name);
    ntimes = static_cast<int>(XLENGTH(times));
    const double* t = check.exact_reals(times, name, ntimes, "itself");
    for (int k = 1; k < ntimes; ++k)
        if (!(t[k] > t[k - 1]))
            check.fail("'%s' must increase, but time %d (%g) is not after time %d (%g)", name,
                       k + 1, t[k], k, t[k - 1]);
    return t;
}

struct Checked {
    tovi::FilterProblem problem;
    bool keep;
    tovi::InputPieces inputs;
};

Checked check_filter(SEXP model, SEXP parameters, SEXP n_value, SEXP system_size, SEXP rtol,
                     SEXP atol, SEXP variant, SEXP times, SEXP observations, SEXP p,
                     SEXP sigma, SEXP initial_mean, SEXP initial_cov, SEXP keep, SEXP law,
                     SEXP offset, SEXP breaks, SEXP numbers, SEXP events)
{
    const ArgumentChecker check("tovi_filter");
    Checked out;
    tovi::FilterProblem& pb = out.problem;
    std::memset(&pb, 0, sizeof pb);

    pb.deriv = check.model(model, "model");
    if (TYPEOF(parameters) != REALSXP)
        check.fail("'parameters' must be a double vector");
    pb.theta = REAL(parameters);
    check.exact_reals(parameters, "parameters", XLENGTH(parameters), "the model");
    pb.n = check.species_count(n_value, "n");
    check_settings(check, system_size, rtol, atol, variant, pb);
    pb.times = check_times(check, times, "times", pb.n, pb.ntimes);

    pb.q = check_sigma(check, sigma);
    pb.sigma = REAL(sigma);
    pb.p = check.exact_reals(p, "P", static_cast<R_xlen_t>(pb.q) * pb.n,
                             "q x n (q = length of 'sigma')", false, pb.q, pb.n);
    pb.observations = check.exact_reals(observations, "observations",
                                        static_cast<R_xlen_t>(pb.q) * pb.ntimes,
                                        "q x T (q = length of 'sigma', T = length of 'times')",
                                        true, pb.q, pb.ntimes);
    pb.time_step = pb.q;
    pb.quantity_step = 1;
    pb.mean0 = check.exact_reals(initial_mean, "initial_mean", pb.n, "n");
    pb.cov0 = check_covariance(check, initial_cov, "initial_cov", pb.n);
    pb.law = check_law(check, law, pb.q);
    if (offset != R_NilValue)
        pb.offset = check.exact_reals(offset, "offset", pb.q, "q (the length of 'sigma')");

    out.keep = check.logical_flag(keep, "keep");
    out.inputs = check.input_pieces(breaks, numbers, events, pb.n);
    return out;
}

// A double matrix (slices < 0) or a rows x cols x slices array.
SEXP alloc_array(int rows, int cols, int slices)
{
    const R_xlen_t cells = static_cast<R_xlen_t>(rows) * cols * (slices < 0 ? 1 : slices);
    SEXP value = PROTECT(Rf_allocVector(REALSXP, cells));
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, slices < 0 ? 2 : 3));
    SET_INTEGER_ELT(dims, 0, rows);
    SET_INTEGER_ELT(dims, 1, cols);
    if (slices >= 0)
        SET_INTEGER_ELT(dims, 2, slices);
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
                            SEXP sigma, SEXP initial_mean, SEXP initial_cov, SEXP keep,
                            SEXP law, SEXP offset, SEXP breaks, SEXP numbers, SEXP events)
{
    Checked checked;
    tovi::guard([&] {
        checked = check_filter(model, parameters, n, system_size, rtol, atol, variant, times,
                               observations, p, sigma, initial_mean, initial_cov, keep, law,
                               offset, breaks, numbers, events);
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
    tovi::guard([&] {
        tovi::FilterScratch scratch(pb.n, pb.q);
        // The parameters, then the numbers of the inputs' piece the run is in.
        const R_xlen_t npar = XLENGTH(parameters);
        std::vector<double> theta(pb.theta, pb.theta + npar);
        theta.resize(static_cast<std::size_t>(npar + checked.inputs.width));
        tovi::DenseIntervals solver(nullptr, pb.deriv, theta.data(), pb.n, pb.rtol, pb.atol);
        try {
            total = tovi::run_filter(pb, moments, scratch, solver, tovi::StopCheck(),
                                     checked.inputs, theta.data() + npar);
        } catch (const tovi::Error& error) {
            // What fails once the inputs are checked is the filter's
            // numerical work: the R layer reads it so.
            tovi::remember_numerical_failure(error.what());
            throw;
        }
    });
    SET_REAL_ELT(loglik, 0, total);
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
        if (TYPEOF(mean) != REALSXP || XLENGTH(mean) < 1 || XLENGTH(mean) > tovi::most_species)
            check.fail("'mean' must be a double vector of 1 to %d values", tovi::most_species);
        n = static_cast<int>(XLENGTH(mean));
        check.exact_reals(mean, "mean", n, "itself");
        check_covariance(check, cov, "cov", n);
        q = check_sigma(check, sigma);
        check.exact_reals(p, "P", static_cast<R_xlen_t>(q) * n,
                          "q x n (q = length of 'sigma', n = length of 'mean')", false, q, n);
        check.exact_reals(y, "y", q, "q", true);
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
    SET_REAL_ELT(loglik, 0, term);
    static const char* const names[] = {"loglik", "mean", "cov"};
    SEXP parts[3] = {loglik, conditioned_mean, conditioned_cov};
    SEXP result = named_list(names, parts, 3);
    UNPROTECT(3);
    return result;
}

namespace {

const tovi::OwnedPointer<tovi::FilterLikelihood>& filter_problem_pointer()
{
    static const tovi::OwnedPointer<tovi::FilterLikelihood> kind(
        "tovi_filter_problem", "a filter problem made by tovi_filter_problem_new");
    return kind;
}

std::unique_ptr<tovi::FilterLikelihood> build_filter_problem(
    SEXP model, SEXP jacobian, SEXP npar, SEXP n_value, SEXP system_size, SEXP rtol, SEXP atol,
    SEXP variant, SEXP p, SEXP times, SEXP observations, SEXP nconstant, SEXP inputs)
{
    const ArgumentChecker check("tovi_filter_problem_new");
    auto problem = std::make_unique<tovi::FilterLikelihood>();
    problem->deriv = check.model(model, "model");
    problem->jacobian = check.lna_jacobian(jacobian, "jacobian");
    problem->npar = check.integer_scalar(npar, "npar");
    if (problem->npar < 0)
        check.fail("'npar' must be at least 0, not %d", problem->npar);
    problem->nconstant = check.integer_scalar(nconstant, "nconstant");
    if (problem->nconstant < 0 || problem->nconstant > INT_MAX - problem->npar)
        check.fail("'nconstant' must be at least 0, not %d", problem->nconstant);
    problem->n = check.species_count(n_value, "n");
    const int n = problem->n;
    tovi::FilterProblem settings{};
    check_settings(check, system_size, rtol, atol, variant, settings);
    problem->omega = settings.omega;
    problem->rtol = settings.rtol;
    problem->atol = settings.atol;
    problem->restarting = settings.restarting;

    SEXP dims = Rf_getAttrib(p, R_DimSymbol);
    if (TYPEOF(p) != REALSXP || TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 ||
        INTEGER(dims)[1] != n || INTEGER(dims)[0] < 1 || INTEGER(dims)[0] > most_quantities)
        check.fail("'P' must be a double matrix with one column per species (%d) and 1 to %d "
                   "rows",
                   n, most_quantities);
    problem->q = INTEGER(dims)[0];
    const int q = problem->q;
    const double* p_values = check.exact_reals(p, "P", static_cast<R_xlen_t>(q) * n, "q x n");
    problem->p.assign(p_values, p_values + static_cast<std::size_t>(q) * n);

    if (TYPEOF(times) != VECSXP || XLENGTH(times) < 1)
        check.fail("'times' must be a list of at least one series' times");
    if (TYPEOF(observations) != VECSXP || XLENGTH(observations) != XLENGTH(times))
        check.fail("'observations' must be a list of one matrix per series of 'times' (%lld)",
                   static_cast<long long>(XLENGTH(times)));
    if (XLENGTH(times) > INT_MAX / 2)
        check.fail("'times' has more series than the library can index");
    const int count = static_cast<int>(XLENGTH(times));
    problem->series.resize(static_cast<std::size_t>(count));
    char name[64];
    for (int s = 0; s < count; ++s) {
        tovi::FilterSeries& one = problem->series[static_cast<std::size_t>(s)];
        std::snprintf(name, sizeof name, "times[[%d]]", s + 1);
        int ntimes = 0;
        const double* t = check_times(check, VECTOR_ELT(times, s), name, n, ntimes);
        one.times = t;
        one.ntimes = ntimes;
        std::snprintf(name, sizeof name, "observations[[%d]]", s + 1);
        one.observations = check.exact_reals(VECTOR_ELT(observations, s), name,
                                             static_cast<R_xlen_t>(q) * ntimes,
                                             "T x q (T = length of its times, q = rows of 'P')",
                                             true, ntimes, q);
        problem->intervals += ntimes - 1;
    }
    const std::vector<tovi::InputPieces> pieces = check.series_input_pieces(inputs, count, n);
    for (std::size_t s = 0; s < pieces.size(); ++s) {
        problem->series[s].inputs = pieces[s];
        problem->ninput = pieces[s].width;
    }
    problem->first_piece.resize(static_cast<std::size_t>(count) + 1);
    for (int s = 0; s <= count; ++s)
        problem->first_piece[static_cast<std::size_t>(s)] = s;
    // The R thread's worker, made now so that a first evaluation finds it.
    problem->reserve_workers(1);
    return problem;
}

// Settles on the R thread what needs no run: the series that do not count,
// those whose start is -Inf, and the values the filter refuses, checked in
// the order and with the words of C_tovi_filter. The others are left
// pending for the workers.
void settle_items(tovi::FilterLikelihood& problem, const tovi::FilterPoints& points,
                  const int* counted, int count)
{
    const ArgumentChecker check("tovi_filter");
    const int per_point = problem.series_count();
    const std::size_t items = static_cast<std::size_t>(count) * per_point;
    problem.outcomes.resize(items);
    problem.pending.assign(items, 0);
    const std::size_t n = static_cast<std::size_t>(problem.n);
    for (int point = 0; point < count; ++point) {
        for (int s = 0; s < per_point; ++s) {
            const std::size_t item = static_cast<std::size_t>(point) * per_point + s;
            tovi::SeriesOutcome& outcome = problem.outcomes[item];
            outcome.clear();
            if (s >= counted[point])
                continue;
            if (points.start_loglik[item] == -std::numeric_limits<double>::infinity()) {
                outcome.value = points.start_loglik[item];
                continue;
            }
            try {
                check.finite_values(points.rates + static_cast<std::size_t>(point) * problem.npar,
                                    problem.npar, "parameters");
                check_sigma_values(check, points.sigma + static_cast<std::size_t>(point) * problem.q,
                                   problem.q);
                if (points.law != nullptr)
                    check_law_values(check,
                                     points.law + static_cast<std::size_t>(point) *
                                                      tovi::law_values * problem.q,
                                     problem.q);
                check.finite_values(points.start_mean + item * n, problem.n, "initial_mean");
                check_covariance_values(check, points.start_cov + item * n * n, "initial_cov",
                                        problem.n);
                problem.pending[item] = 1;
            } catch (const tovi::Error& error) {
                outcome.failed = true;
                outcome.status = tovi::EvaluationStatus::refused;
                outcome.error = error.what();
            }
        }
    }
}

}  // namespace

extern "C" SEXP tovi_filter_problem_new(SEXP model, SEXP jacobian, SEXP npar, SEXP n,
                                        SEXP system_size, SEXP rtol, SEXP atol, SEXP variant,
                                        SEXP p, SEXP times, SEXP observations,
                                        SEXP nconstant, SEXP inputs)
{
    // The problem reads the series and their inputs in place: the pointer
    // keeps them.
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(kept, 0, times);
    SET_VECTOR_ELT(kept, 1, observations);
    SET_VECTOR_ELT(kept, 2, inputs);
    SEXP pointer = filter_problem_pointer().make(
        [&] {
            return build_filter_problem(model, jacobian, npar, n, system_size, rtol, atol, variant,
                                        p, times, observations, nconstant, inputs);
        },
        kept);
    UNPROTECT(1);
    return pointer;
}

extern "C" SEXP tovi_filter_problem_ready(SEXP pointer)
{
    return Rf_ScalarLogical(filter_problem_pointer().ready(pointer) ? TRUE : FALSE);
}

extern "C" SEXP tovi_filter_problem_loglik(SEXP pointer, SEXP rates, SEXP sigma,
                                           SEXP start_loglik, SEXP start_mean, SEXP start_cov,
                                           SEXP counted, SEXP threads, SEXP strict,
                                           SEXP constants, SEXP offsets, SEXP max_steps,
                                           SEXP law)
{
    tovi::FilterLikelihood* problem = nullptr;
    int count = 0;
    int thread_count = 1;
    tovi::ReportMode mode = tovi::ReportMode::strict;
    tovi::FilterPoints points{};
    tovi::guard([&] {
        const ArgumentChecker check("tovi_filter_problem_loglik");
        problem = &filter_problem_pointer().checked(check, pointer);
        count = tovi::checked_point_count(check, rates, problem->npar);
        const double points_count = count;
        const double series = problem->series_count();
        const double n = problem->n;
        points.rates = REAL(rates);
        points.sigma = check.sized_reals(sigma, "sigma", problem->q * points_count,
                                         "q x count");
        points.start_loglik = check.sized_reals(start_loglik, "start_loglik",
                                                series * points_count, "S x count");
        points.start_mean = check.sized_reals(start_mean, "start_mean",
                                              n * series * points_count, "n x S x count");
        points.start_cov = check.sized_reals(start_cov, "start_cov",
                                             n * n * series * points_count, "n x n x S x count");
        if (problem->nconstant > 0)
            points.constants = check.exact_reals(constants, "constants",
                                                 static_cast<R_xlen_t>(problem->nconstant) *
                                                     problem->series_count() * count,
                                                 "nconstant x S x count");
        else if (constants != R_NilValue)
            check.fail("'constants' must be NULL for a problem without constants");
        if (offsets != R_NilValue)
            points.offsets = check.exact_reals(offsets, "offsets",
                                               static_cast<R_xlen_t>(problem->q) *
                                                   problem->series_count() * count,
                                               "q x S x count");
        if (law != R_NilValue)
            points.law = check.sized_reals(law, "law",
                                           tovi::law_values * problem->q * points_count,
                                           "3 x q x count");
        if (TYPEOF(counted) != INTSXP || XLENGTH(counted) != count)
            check.fail("'counted' must be an integer vector of one value per point (%d)", count);
        for (int p = 0; p < count; ++p)
            if (INTEGER(counted)[p] == NA_INTEGER || INTEGER(counted)[p] < 0 ||
                INTEGER(counted)[p] > problem->series_count())
                check.fail("'counted' must be from 0 to the number of series (%d), but value "
                           "%d is not",
                           problem->series_count(), p + 1);
        thread_count = tovi::checked_threads(check, threads);
        mode = tovi::report_mode(check, strict);
        problem->max_steps = tovi::checked_step_budget(check, max_steps);
    });

    const int* series_counted = INTEGER(counted);
    const tovi::PointOutcomes results{problem->outcomes, problem->first_piece,
                                      problem->failure_text, problem->busy,
                                      problem->npar, -1, true, series_counted};
    return tovi::point_logliks("tovi_filter_problem_loglik", results, points.rates, count, mode,
                               [&] {
                                   settle_items(*problem, points, series_counted, count);
                                   tovi::evaluate_filter_points(*problem, points, count,
                                                                thread_count);
                               });
}
