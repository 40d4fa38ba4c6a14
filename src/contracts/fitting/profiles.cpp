// Profile likelihoods: minus the log-likelihood minimised by the simplex over
// the free parameters, with one or two parameters held at given values.

#include <cmath>
#include <cstdio>

#include <gsl/gsl_multimin.h>

#include "contracts/fitting/inference.h"
#include "contracts/fitting/minimise.h"
#include "support/gsl_support.h"
#include "support/host.h"

namespace tovi {

namespace {

// A profile is traced over a grid, one minimisation per point, so progress
// is shown more often than for a full fit, and only on request.
constexpr int progress_every = 50;

void require_index(const model_context* record, const char* routine, const char* name,
                   int index)
{
    if (index < 0 || index >= record->npar) {
        char message[256];
        std::snprintf(message, sizeof message,
                      "%s: %s is %d but must lie between 0 and npar - 1 = %d", routine, name,
                      index, record->npar - 1);
        throw Error(message);
    }
}

// The entries of full whose indices are neither skip nor skip2, in order.
GslVector reduced(const gsl_vector* full, int skip, int skip2)
{
    const int kept = static_cast<int>(full->size) - (skip2 < 0 ? 1 : 2);
    GslVector part = make_vector(static_cast<std::size_t>(kept));
    std::size_t j = 0;
    for (std::size_t i = 0; i < full->size; ++i) {
        const int index = static_cast<int>(i);
        if (index != skip && index != skip2)
            gsl_vector_set(part.get(), j++, gsl_vector_get(full, i));
    }
    return part;
}

void print_progress(unsigned k, const gsl_multimin_fminimizer* s, double size)
{
    const gsl_vector* x = gsl_multimin_fminimizer_x(s);
    console_printf("%5u: ", k);
    for (std::size_t j = 0; j < x->size; ++j)
        console_printf("%3.3f ", std::exp(gsl_vector_get(x, j)));
    console_printf("f() = %7.3f log-size = %.3f\n", gsl_multimin_fminimizer_minimum(s), size);
}

// Minimises the profile objective from the reduced start point with the
// reduced steps, leaves the best point in best and returns the best value.
// A minimisation that fails, or stops at maxiter, records the warning.
double minimise(model_context* record, const char* routine, objective_fn objective,
                const gsl_vector* start, const gsl_vector* steps, gsl_vector* best)
{
    gsl_multimin_function function{objective, start->size, record};
    Fminimizer s = make_fminimizer(gsl_multimin_fminimizer_nmsimplex, start->size);
    ParkedError parked;
    int status = gsl_multimin_fminimizer_set(s.get(), &function, start, steps);
    parked.rethrow();
    char operation[64];
    std::snprintf(operation, sizeof operation, "%s: starting the simplex", routine);
    check_gsl(status, operation);

    const bool converged = iterate_simplex(
        s.get(), parked, record->tol, static_cast<unsigned>(record->maxiter),
        [&](unsigned k, double size, bool) {
            if (k % progress_every == 0 && record->verbose == 1)
                print_progress(k, s.get(), size);
        });
    if (!converged)
        host_defer_warning("for theta[%d] the proflik did not converge\n", record->pindex);

    gsl_vector_memcpy(best, gsl_multimin_fminimizer_x(s.get()));
    return gsl_multimin_fminimizer_minimum(s.get());
}

}  // namespace

double proflik(model_context** ctx)
{
    model_context* record = *ctx;
    require_fit_vectors(record, "proflik", 2, true);
    require_index(record, "proflik", "pindex", record->pindex);
    require_tolerance(record, "proflik", "simplex size");

    const int fixed = record->pindex;
    GslVector start = reduced(record->logpar, fixed, -1);
    GslVector steps = reduced(record->steps, fixed, -1);
    GslVector best = make_vector(start->size);
    const double value =
        minimise(record, "proflik", proflik_f_gsl, start.get(), steps.get(), best.get());

    // The next grid point starts from this optimum.
    for (std::size_t j = 0; j < best->size; ++j) {
        const std::size_t i = static_cast<int>(j) < fixed ? j : j + 1;
        gsl_vector_set(record->logpar, i, gsl_vector_get(best.get(), j));
    }
    return value;
}

double proflik2(model_context** ctx)
{
    model_context* record = *ctx;
    require_fit_vectors(record, "proflik2", 3, true);
    require_index(record, "proflik2", "pindex", record->pindex);
    require_index(record, "proflik2", "pindex2", record->pindex2);
    if (record->pindex == record->pindex2)
        throw Error("proflik2: pindex and pindex2 must be different parameters");
    require_tolerance(record, "proflik2", "simplex size");

    GslVector start = reduced(record->logpar, record->pindex, record->pindex2);
    GslVector steps = reduced(record->steps, record->pindex, record->pindex2);
    GslVector best = make_vector(start->size);
    return minimise(record, "proflik2", proflik2_f_gsl, start.get(), steps.get(),
                    best.get());
}

}  // namespace tovi
