// Maximum likelihood with GSL's vector BFGS on numerical gradients.

#include <cmath>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_multimin.h>

#include "contracts/fitting/inference.h"
#include "contracts/fitting/minimise.h"
#include "support/gsl_support.h"
#include "support/host.h"

namespace tovi {

namespace {

// The first trial step of the line search and its tolerance. Both are fixed:
// the record's steps belong to the simplex.
constexpr double first_step = 0.1;
// Relative accuracy of each line search along the BFGS direction. It is unrelated to record->tol,
// which decides when the whole fit has converged.
constexpr double line_tolerance = 0.01;

// Prints the rates on the natural scale through exp, while the gradient norm beside them is taken
// with respect to the log-parameters, the same norm the convergence test uses.
void print_progress(unsigned k, gsl_multimin_fdfminimizer* s)
{
    const gsl_vector* x = gsl_multimin_fdfminimizer_x(s);
    console_printf("%5u: ", k);
    for (std::size_t i = 0; i < x->size; ++i)
        console_printf("%3.3f ", std::exp(gsl_vector_get(x, i)));
    console_printf("f() = %7.5f, ||df|| = %7.5f\n", gsl_multimin_fdfminimizer_minimum(s),
                   gsl_blas_dnrm2(gsl_multimin_fdfminimizer_gradient(s)));
}

void print_converged(unsigned k, gsl_multimin_fdfminimizer* s)
{
    const gsl_vector* x = gsl_multimin_fdfminimizer_x(s);
    console_printf("after %5u iterations converged to log-minimum at\n", k);
    for (std::size_t i = 0; i < x->size; ++i)
        console_printf("%6.6f ", std::exp(gsl_vector_get(x, i)));
    console_printf("\n");
    console_printf("f() = %7.3f\n", gsl_multimin_fdfminimizer_minimum(s));
}

}  // namespace

int optim2(model_context** ctx)
{
    model_context* record = *ctx;
    // The final false leaves steps unchecked, since this routine uses first_step instead.
    require_fit_vectors(record, "optim2", 1, false);
    require_tolerance(record, "optim2", "gradient");

    const std::size_t n = static_cast<std::size_t>(record->npar);
    // GSL keeps a pointer to this struct, so it must outlive s. Its last field is the record
    // itself, not ctx, because the adaptors cast params straight to model_context*.
    gsl_multimin_function_fdf objective{my_f_gsl, numgrad_gsl, my_fdf_gsl, n, record};
    Fdfminimizer s = make_fdfminimizer(gsl_multimin_fdfminimizer_vector_bfgs, n);
    // Must exist before the minimiser is set up: setting it already evaluates the objective, and
    // park() terminates the process when no scope is open.
    ParkedError parked;
    int status = gsl_multimin_fdfminimizer_set(s.get(), &objective, record->logpar, first_step,
                                               line_tolerance);
    // Comes before the status check, so that a failed likelihood surfaces as its own exception and
    // not as a generic GSL error.
    parked.rethrow();
    check_gsl(status, "optim2: starting the BFGS minimiser");

    // The cap is an unsigned count: a negative maxiter never ends the loop.
    const unsigned cap = static_cast<unsigned>(record->maxiter);
    for (unsigned k = 1;; ++k) {
        host_check_interrupt();
        status = gsl_multimin_fdfminimizer_iterate(s.get());
        parked.rethrow();
        if (status != GSL_SUCCESS) {
            // A stalled line search reports GSL_ENOPROG (27).
            console_printf("Exiting with status: %d\n", status);
            console_printf("f() = %7.3f\n", gsl_multimin_fdfminimizer_minimum(s.get()));
            break;
        }

        // The test is strict, norm < tol, so with tol 0 only the cap or a failed iteration ends
        // the loop.
        status = gsl_multimin_test_gradient(gsl_multimin_fdfminimizer_gradient(s.get()),
                                            record->tol);
        if (status == GSL_SUCCESS) {
            print_converged(k, s.get());
            break;
        }
        print_progress(k, s.get());
        // Tested after the iteration: maxiter 3 runs k = 1, 2, 3, and maxiter 0 still runs one.
        if (status != GSL_CONTINUE || !(k < cap))
            break;
    }

    // Convergence, a stall and the cap all arrive here. An exception does not, and then logpar
    // still holds the starting point, since GSL iterates on its own copy.
    gsl_vector_memcpy(record->logpar, gsl_multimin_fdfminimizer_x(s.get()));
    return 0;
}

}  // namespace tovi
