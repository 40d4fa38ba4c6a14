// Maximum likelihood with GSL's Nelder-Mead simplex on my_f.

#include <cmath>

#include <gsl/gsl_multimin.h>

#include "contracts/fitting/inference.h"
#include "contracts/fitting/minimise.h"
#include "support/gsl_support.h"
#include "support/host.h"

namespace tovi {

namespace {

// Progress is shown only every 100 iterations: a simplex iteration is cheap
// next to the console.
constexpr int progress_every = 100;

// The simplex coordinates are logarithms, so each is exponentiated to show the parameter on its
// natural scale: a coordinate of 0 prints as 1.000.
void print_progress(unsigned k, const gsl_multimin_fminimizer* s, double size)
{
    const gsl_vector* x = gsl_multimin_fminimizer_x(s);
    console_printf("%5u: ", k);
    for (std::size_t i = 0; i < x->size; ++i)
        console_printf("%3.3f ", std::exp(gsl_vector_get(x, i)));
    // "log-size" is the size itself: the simplex lives on the log scale.
    console_printf("f() = %7.5f log-size = %.3f\n", gsl_multimin_fminimizer_minimum(s), size);
}

void print_converged(unsigned k, const gsl_multimin_fminimizer* s, double size)
{
    const gsl_vector* x = gsl_multimin_fminimizer_x(s);
    console_printf("after %5u iterations converged to log-minimum at\n", k);
    for (std::size_t i = 0; i < x->size; ++i)
        console_printf("%6.6f ", std::exp(gsl_vector_get(x, i)));
    console_printf("\n");
    console_printf("f() = %7.3f size = %1.3e\n", gsl_multimin_fminimizer_minimum(s), size);
}

}  // namespace

// The vector record->logpar is both the start point and the result, so a second call on the same
// record resumes from the previous optimum.
int optim(model_context** ctx)
{
    model_context* record = *ctx;
    require_fit_vectors(record, "optim", 1, true);
    require_tolerance(record, "optim", "simplex size");

    const std::size_t n = static_cast<std::size_t>(record->npar);
    // GSL keeps a pointer to this struct and hands record to my_f_gsl on each evaluation, so both
    // must outlive the iterations.
    gsl_multimin_function objective{my_f_gsl, n, record};
    Fminimizer s = make_fminimizer(gsl_multimin_fminimizer_nmsimplex, n);
    ParkedError parked;
    // Setting the simplex already evaluates the objective at npar + 1 vertices: the start, and the
    // start moved by each step in turn.
    int status = gsl_multimin_fminimizer_set(s.get(), &objective, record->logpar, record->steps);
    // An error parked by the objective is rethrown before the status is tested, so its own message
    // wins over the general one.
    parked.rethrow();
    check_gsl(status, "optim: starting the simplex");

    iterate_simplex(s.get(), parked, record->tol, static_cast<unsigned>(record->maxiter),
                    [&](unsigned k, double size, bool converged) {
                        if (converged)
                            print_converged(k, s.get(), size);
                        // Convergence at iteration 200 prints both reports, since the two tests
                        // are independent.
                        if (k % progress_every == 0)
                            print_progress(k, s.get(), size);
                    });

    // The best point belongs to the minimiser, which is freed on return, so its values are copied
    // out.
    gsl_vector_memcpy(record->logpar, gsl_multimin_fminimizer_x(s.get()));
    return 0;
}

}  // namespace tovi
