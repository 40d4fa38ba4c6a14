// calcdens: LNA trajectories at a sequence of output times.
//
//   .Call("calcdens", state, start, times, means, covariance, parameters,
//         neq, rtol, atol, model, PACKAGE = "tovi")
//
// From the initial macroscopic state, fluctuation means and covariance
// triangle at time `start`, the LNA equations are integrated from one output
// time to the next; the result holds, for every output time, a list with
// "Time", "ODE" (macroscopic part), "MEAN" (fluctuation means) and "VAR"
// (the covariance matrix, both triangles filled).

#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "lna/lna.h"
#include "support/boundary.h"
#include "support/host.h"

namespace {

struct TrajectoryRequest {
    const double* state;
    double start;
    const double* times;
    R_xlen_t n_times;
    const double* means;
    const double* covariance;
    double* parameters;
    int n;  // species
    int neq;
    double rtol;
    double atol;
    deriv_fn deriv;
};

TrajectoryRequest check_arguments(SEXP state, SEXP start, SEXP times, SEXP means,
                                  SEXP covariance, SEXP parameters, SEXP neq, SEXP rtol,
                                  SEXP atol, SEXP model)
{
    const tovi::ArgumentChecker check("calcdens");
    TrajectoryRequest request{};

    request.state = check.real_vector(state, "state", 1, "the initial macroscopic state");
    const R_xlen_t n = XLENGTH(state);
    const int equations = check.lna_equations(n, "'state'");
    request.n = static_cast<int>(n);
    request.start = check.real_scalar(start, "start");
    if (!std::isfinite(request.start))
        check.fail("'start' must be a finite number, not %g", request.start);
    request.times = check.real_vector(times, "times", 0, "the output times");
    request.n_times = XLENGTH(times);
    for (R_xlen_t k = 0; k < request.n_times; ++k) {
        if (std::isnan(request.times[k]))
            check.fail("'times' must not contain NA or NaN (element %lld is)",
                       static_cast<long long>(k + 1));
        if (std::isinf(request.times[k]))
            check.fail("'times' must be finite (element %lld is %g)",
                       static_cast<long long>(k + 1), request.times[k]);
    }
    request.neq = check.integer_scalar(neq, "neq");
    if (request.neq != equations)
        check.fail("'neq' is %d but %d species (the length of 'state') need "
                   "n(n+5)/2 = %d equations",
                   request.neq, request.n, equations);
    request.means = check.real_vector(means, "means", request.n,
                                      "one fluctuation mean per species");
    const int triangle = request.neq - 2 * request.n;
    request.covariance = check.real_vector(covariance, "covariance", triangle,
                                           "the covariance triangle n(n+1)/2");
    request.parameters = check.real_vector(parameters, "parameters", 0, "the model");
    request.rtol = check.tolerance(rtol, "rtol");
    request.atol = check.tolerance(atol, "atol");
    request.deriv = check.model(model, "model");
    return request;
}

// Integrates from each output time to the next and stores the state reached
// at output time k in states[k * neq ...].
void compute_trajectory(const TrajectoryRequest& request, double* state, double* states)
{
    const int n = request.n;
    int neq = request.neq;
    for (int j = 0; j < n; ++j)
        state[j] = request.state[j];
    for (int j = n; j < neq - n; ++j)
        state[j] = request.covariance[j - n];
    for (int j = 0; j < n; ++j)
        state[neq - n + j] = request.means[j];

    for (R_xlen_t k = 0; k < request.n_times; ++k) {
        // Each interval starts at the previous requested time, not at the
        // time the previous integration reached.
        double t_from = k == 0 ? request.start : request.times[k - 1];
        double t_to = request.times[k];
        double rtol = request.rtol;
        double atol = request.atol;
        tovi::integrate(state, &t_from, &t_to, request.parameters, &neq, request.deriv, &rtol,
                        &atol);
        double* stored = states + k * neq;
        for (int j = 0; j < neq; ++j)
            stored[j] = state[j];
        // A long trajectory can be stopped with Ctrl-C between output times.
        tovi::host_check_interrupt();
    }
}

SEXP trajectory_list(const TrajectoryRequest& request, const double* states)
{
    const int n = request.n;
    const int neq = request.neq;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(names, 0, Rf_mkChar("Time"));
    SET_STRING_ELT(names, 1, Rf_mkChar("ODE"));
    SET_STRING_ELT(names, 2, Rf_mkChar("MEAN"));
    SET_STRING_ELT(names, 3, Rf_mkChar("VAR"));
    SEXP result = PROTECT(Rf_allocVector(VECSXP, request.n_times));

    for (R_xlen_t k = 0; k < request.n_times; ++k) {
        const double* state = states + k * neq;
        SEXP element = PROTECT(Rf_allocVector(VECSXP, 4));
        SET_VECTOR_ELT(element, 0, Rf_ScalarReal(request.times[k]));
        SEXP ode = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(element, 1, ode);
        SEXP mean = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(element, 2, mean);
        SEXP var = Rf_allocMatrix(REALSXP, n, n);
        SET_VECTOR_ELT(element, 3, var);
        for (int j = 0; j < n; ++j) {
            SET_REAL_ELT(ode, j, state[j]);
            SET_REAL_ELT(mean, j, state[neq - n + j]);
        }
        double* v = REAL(var);
        int position = n;
        for (int i = 0; i < n; ++i) {
            for (int j = i; j < n; ++j) {
                v[i + j * n] = state[position];
                v[j + i * n] = state[position];
                ++position;
            }
        }
        Rf_setAttrib(element, R_NamesSymbol, names);
        SET_VECTOR_ELT(result, k, element);
        UNPROTECT(1);
    }
    UNPROTECT(2);
    return result;
}

}  // namespace

extern "C" SEXP calcdens(SEXP state, SEXP start, SEXP times, SEXP means, SEXP covariance,
                         SEXP parameters, SEXP neq, SEXP rtol, SEXP atol, SEXP model)
{
    TrajectoryRequest request{};
    tovi::guard([&] {
        tovi::begin_entry_call();
        request = check_arguments(state, start, times, means, covariance, parameters, neq,
                                  rtol, atol, model);
    });

    // Per-call storage, reclaimed by R however the call ends.
    double* current = reinterpret_cast<double*>(R_alloc(request.neq, sizeof(double)));
    double* states = reinterpret_cast<double*>(
        R_alloc(static_cast<std::size_t>(request.n_times) * request.neq + 1, sizeof(double)));

    tovi::guard([&] { compute_trajectory(request, current, states); });
    return trajectory_list(request, states);
}
