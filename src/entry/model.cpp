// The derivatives a compiled model carries beside its LNA equations, at
// one state, for R.
//
//   .Call(C_tovi_lna_jacobian_blocks, model, y, par, n)
//
// model is the address of a model's tovi_lna_jacobian (lna_jacobian.h), y
// an LNA state vector of n species (n(n+5)/2 values), par the model's
// parameters. The result is list(j =, d_v =, d_m =) with the blocks as
// matrices (n x n, n(n+1)/2 x n, n x n).
//
//   .Call(C_tovi_lna_parameter_derivatives, model, y, par, n)
//
// model is the address of a model's tovi_lna_parameters; the result is the
// neq x npar matrix d(dy/dt)/d par.
//
// Non-finite values are passed on as they are: the derivatives at such a
// state are the model's to define. The time is 0, as for the generated
// models, whose equations do not depend on it.

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "lna/lna.h"
#include "lna/lna_jacobian.h"
#include "support/boundary.h"

namespace {

using tovi::most_parameters;

struct Request {
    void* address;
    const double* y;
    double* par;
    int n;
};

// The arguments both entry points take: a model routine, an LNA state of n
// species and the model's parameters.
Request check_arguments(const char* routine, SEXP model, SEXP y, SEXP par, SEXP n_value)
{
    const tovi::ArgumentChecker check(routine);
    Request request{};
    check.model(model, "model");
    // check.model has seen a non-null native symbol outside this library; it
    // points at the routine, not at a derivative function.
    request.address = R_ExternalPtrAddr(model);
    request.n = check.species_count(n_value, "n");
    const int neq = tovi::lna_neq(request.n);
    request.y = check.real_vector(y, "y", neq, "the LNA state of n species, n(n+5)/2,");
    if (XLENGTH(y) != neq)
        check.fail("'y' has %lld values but the LNA state of %d species has n(n+5)/2 = %d",
                   static_cast<long long>(XLENGTH(y)), request.n, neq);
    request.par = check.real_vector(par, "par", 0, "the model");
    if (XLENGTH(par) > most_parameters)
        check.fail("'par' has %lld values, more than the %d parameters a model may have",
                   static_cast<long long>(XLENGTH(par)), most_parameters);
    return request;
}

}  // namespace

extern "C" SEXP tovi_lna_jacobian_blocks(SEXP model, SEXP y, SEXP par, SEXP n_value)
{
    Request request{};
    tovi::guard([&] {
        request = check_arguments("tovi_lna_jacobian_blocks", model, y, par, n_value);
    });

    const int n = request.n;
    const tovi::LnaJacobianSizes sizes = tovi::lna_jacobian_sizes(n);
    SEXP j = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    SEXP d_v = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(sizes.d_v / n), n));
    SEXP d_m = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    tovi::guard([&] {
        tovi::evaluate_lna_jacobian(reinterpret_cast<lna_jacobian_fn>(request.address), n, 0.0,
                                    request.y, request.par, REAL(j), REAL(d_v), REAL(d_m));
    });

    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    const SEXP parts[] = {j, d_v, d_m};
    const char* const labels[] = {"j", "d_v", "d_m"};
    for (int i = 0; i < 3; ++i) {
        SET_VECTOR_ELT(result, i, parts[i]);
        SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(5);
    return result;
}

extern "C" SEXP tovi_lna_parameter_derivatives(SEXP model, SEXP y, SEXP par, SEXP n_value)
{
    Request request{};
    tovi::guard([&] {
        request = check_arguments("tovi_lna_parameter_derivatives", model, y, par, n_value);
    });

    const int neq = tovi::lna_neq(request.n);
    const int npar = static_cast<int>(XLENGTH(par));
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, neq, npar));
    double* dfdp = REAL(result);
    for (R_xlen_t k = 0; k < XLENGTH(result); ++k)
        dfdp[k] = 0.0;
    if (npar > 0) {
        int neq_copy = neq;
        double t = 0.0;
        // The contract takes non-const pointers; the model reads y only.
        reinterpret_cast<lna_parameters_fn>(request.address)(
            &neq_copy, &t, const_cast<double*>(request.y), request.par, dfdp);
    }
    UNPROTECT(1);
    return result;
}
