// The R entry point of the log-likelihood with its gradient by sensitivities.
//
//   .Call(C_tovi_loglik_gradient, deriv, jacobian, parameters_fn, n, npar, data, nrows,
//         stride, system_size, method, rtol, atol, theta, inputs)
//
// The log-likelihood of a set of series under the restarting method (code
// 1: concentrations, code 0: molecule counts) at the natural-scale
// parameters theta, with its gradient by theta from forward sensitivities:
// list(loglik =, gradient =, counts =), counts being the solver's steps, rhs
// calls and Newton matrices summed over the intervals. deriv, jacobian and parameters_fn are the
// model's tovi_lna, tovi_lna_jacobian and tovi_lna_parameters; data is a
// list of double vectors, one per series, each nrows[i] rows of stride =
// n + 1 values (the time, then the counts), as calclik takes one series.
// inputs is NULL or a list of list(breaks, numbers), the inputs' pieces of
// each series (input_pieces.h): every interval is then integrated piece by
// piece, with the piece's numbers after theta in the model's parameters.

#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "lna/lna.h"
#include "sensitivity/sensitivity.h"
#include "support/boundary.h"
#include "support/host.h"

namespace {

using tovi::most_parameters;

// The addresses of the series of the current call. Kept outside the entry
// point's frame, which an R error may leave without running destructors.
std::vector<const double*>& entry_series()
{
    static std::vector<const double*> series;
    return series;
}

// The inputs' pieces of the series of the current call, and the parameters
// with room for their numbers after them; kept outside the frame likewise.
std::vector<tovi::InputPieces>& entry_inputs()
{
    static std::vector<tovi::InputPieces> inputs;
    return inputs;
}

std::vector<double>& entry_parameters()
{
    static std::vector<double> parameters;
    return parameters;
}

struct GradientRequest {
    tovi::LnaSensitivitySystem system;
    const double* const* series;
    int count;
    const int* nrows;
    int stride;
    double scale;
    double rtol;
    double atol;
    double* theta;
    const tovi::InputPieces* inputs;  // one per series, or null
};

GradientRequest check_gradient_arguments(SEXP deriv, SEXP jacobian, SEXP parameters_fn,
                                         SEXP n_value, SEXP npar_value, SEXP data, SEXP nrows,
                                         SEXP stride, SEXP system_size, SEXP method, SEXP rtol,
                                         SEXP atol, SEXP theta, SEXP inputs)
{
    const tovi::ArgumentChecker check("tovi_loglik_gradient");
    GradientRequest request{};
    tovi::LnaSensitivitySystem& system = request.system;
    system.deriv = check.model(deriv, "deriv");
    // check.model checks any model address; these two point at the Jacobian
    // and at the parameter derivatives.
    check.model(jacobian, "jacobian");
    system.jacobian = reinterpret_cast<lna_jacobian_fn>(R_ExternalPtrAddr(jacobian));
    check.model(parameters_fn, "parameters_fn");
    system.parameters = reinterpret_cast<lna_parameters_fn>(R_ExternalPtrAddr(parameters_fn));
    system.n = check.species_count(n_value, "n");
    system.npar = check.integer_scalar(npar_value, "npar");
    if (system.npar < 0 || system.npar > most_parameters)
        check.fail("'npar' must be from 0 to %d, not %d", most_parameters, system.npar);
    const long long equations =
        static_cast<long long>(tovi::lna_neq(system.n)) * (system.npar + 1LL);
    if (20 + 16 * equations > INT_MAX)
        check.fail("%d species with %d parameters are %lld equations, more than the solver "
                   "can address",
                   system.n, system.npar, equations);

    request.stride = check.integer_scalar(stride, "stride");
    if (request.stride != system.n + 1)
        check.fail("'stride' must be n + 1 = %d (the time and the counts of %d species), "
                   "not %d",
                   system.n + 1, system.n, request.stride);
    if (TYPEOF(data) != VECSXP)
        check.fail("'data' must be a list of series, not %s", Rf_type2char(TYPEOF(data)));
    const R_xlen_t count = XLENGTH(data);
    if (count > INT_MAX)
        check.fail("'data' has more series than can be counted");
    request.nrows = check.integer_vector(nrows, "nrows", count, "the length of 'data'");
    if (XLENGTH(nrows) != count)
        check.fail("'nrows' has %lld values for %lld series in 'data'",
                   static_cast<long long>(XLENGTH(nrows)), static_cast<long long>(count));
    std::vector<const double*>& series = entry_series();
    series.assign(static_cast<std::size_t>(count), nullptr);
    for (R_xlen_t i = 0; i < count; ++i) {
        const int rows = request.nrows[i];
        if (rows == NA_INTEGER || rows < 0)
            check.fail("'nrows' must hold row counts of at least 0; series %lld has %s",
                       static_cast<long long>(i + 1), rows == NA_INTEGER ? "NA" : "fewer");
        SEXP one = VECTOR_ELT(data, i);
        if (TYPEOF(one) != REALSXP)
            check.fail("'data' series %lld must be a double vector, not %s",
                       static_cast<long long>(i + 1), Rf_type2char(TYPEOF(one)));
        const long long need = static_cast<long long>(rows) * request.stride;
        if (XLENGTH(one) != need)
            check.fail("'data' series %lld has %lld values but nrows x stride is %lld",
                       static_cast<long long>(i + 1), static_cast<long long>(XLENGTH(one)),
                       need);
        const double* values = REAL(one);
        for (long long k = 0; k < need; ++k)
            if (!std::isfinite(values[k]))
                check.fail("'data' series %lld has a value that is not finite (row %lld)",
                           static_cast<long long>(i + 1), k / request.stride + 1);
        series[static_cast<std::size_t>(i)] = values;
    }
    request.series = series.data();
    request.count = static_cast<int>(count);

    const int omega = check.system_size(system_size, "system_size");
    const int code = check.integer_scalar(method, "method");
    if (code != 0 && code != 1)
        check.fail("'method' must be 1 (restarting, concentrations) or 0 (molecules), not %d",
                   code);
    request.scale = code == 1 ? omega : 1.0;
    request.rtol = check.tolerance(rtol, "rtol");
    request.atol = check.tolerance(atol, "atol");
    request.theta = check.real_vector(theta, "theta", system.npar, "npar");
    if (XLENGTH(theta) != system.npar)
        check.fail("'theta' has %lld values but npar is %d",
                   static_cast<long long>(XLENGTH(theta)), system.npar);
    std::vector<tovi::InputPieces>& pieces = entry_inputs();
    pieces = check.series_input_pieces(inputs, count, system.n);
    const int width = pieces.empty() ? 0 : pieces.front().width;
    std::vector<double>& parameters = entry_parameters();
    parameters.assign(request.theta, request.theta + system.npar);
    parameters.resize(static_cast<std::size_t>(system.npar + width) + 1, 0.0);
    request.theta = parameters.data();
    request.inputs = pieces.empty() ? nullptr : pieces.data();
    return request;
}

// One record per R process: the R entry points run on the R thread only.
tovi::SensitivityRecord& entry_record()
{
    static tovi::SensitivityRecord record;
    return record;
}

tovi::GradientWork& entry_work()
{
    static tovi::GradientWork work;
    return work;
}

}  // namespace

extern "C" SEXP tovi_loglik_gradient(SEXP deriv, SEXP jacobian, SEXP parameters_fn, SEXP n,
                                     SEXP npar, SEXP data, SEXP nrows, SEXP stride,
                                     SEXP system_size, SEXP method, SEXP rtol, SEXP atol,
                                     SEXP theta, SEXP inputs)
{
    GradientRequest request{};
    tovi::guard([&] {
        tovi::begin_entry_call();
        request = check_gradient_arguments(deriv, jacobian, parameters_fn, n, npar, data, nrows,
                                           stride, system_size, method, rtol, atol, theta,
                                           inputs);
    });

    SEXP gradient = PROTECT(Rf_allocVector(REALSXP, request.system.npar));
    double loglik = 0.0;
    tovi::SensitivityRecord& record = entry_record();
    tovi::guard(
        [&] {
            const tovi::ObservedSeries observed{request.series, request.nrows, request.count,
                                                request.stride, request.inputs};
            loglik = tovi::loglik_gradient(record, entry_work(), request.system, observed,
                                           request.scale, request.rtol, request.atol,
                                           request.theta, REAL(gradient),
                                           tovi::host_poll_interrupt);
        },
        [&] { tovi::report_solver_messages(record.solver.messages); });

    const tovi::GradientWork& work = entry_work();
    SEXP counts = PROTECT(Rf_allocVector(REALSXP, 3));
    SET_REAL_ELT(counts, 0, static_cast<double>(work.steps));
    SET_REAL_ELT(counts, 1, static_cast<double>(work.rhs_calls));
    SET_REAL_ELT(counts, 2, static_cast<double>(work.newton_matrices));
    SEXP count_names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(count_names, 0, Rf_mkChar("steps"));
    SET_STRING_ELT(count_names, 1, Rf_mkChar("rhs_calls"));
    SET_STRING_ELT(count_names, 2, Rf_mkChar("newton_matrices"));
    Rf_setAttrib(counts, R_NamesSymbol, count_names);

    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_VECTOR_ELT(result, 0, Rf_ScalarReal(loglik));
    SET_VECTOR_ELT(result, 1, gradient);
    SET_VECTOR_ELT(result, 2, counts);
    SET_STRING_ELT(names, 0, Rf_mkChar("loglik"));
    SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
    SET_STRING_ELT(names, 2, Rf_mkChar("counts"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(5);
    return result;
}
