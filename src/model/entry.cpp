// The Jacobian blocks of a compiled model at one state, for R.
//
//   .Call(C_tovi_lna_jacobian_blocks, model, y, par, n)
//
// model is the address of a model's tovi_lna_jacobian (lna_jacobian.h), y
// an LNA state vector of n species (n(n+5)/2 values), par the model's
// parameters. The result is list(j =, d_v =, d_m =) with the blocks as
// matrices (n x n, n(n+1)/2 x n, n x n). Non-finite values are passed on
// as they are: the blocks at such a state are the model's to define. The
// time is 0, as for the generated models, whose equations do not depend on
// it.

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "boundary.h"
#include "lna.h"
#include "lna_jacobian.h"

namespace {

// Up to this many species the blocks fit comfortably in memory (the d_v
// block of n species holds n^2 (n + 1) / 2 doubles: 4 GB at 1000).
constexpr int most_species = 1000;

struct Request {
    lna_jacobian_fn jacobian;
    const double* y;
    const double* par;
    int n;
};

Request check_arguments(SEXP model, SEXP y, SEXP par, SEXP n_value)
{
    const tovi::ArgumentChecker check("tovi_lna_jacobian_blocks");
    Request request{};
    check.model(model, "model");
    // check.model has seen a non-null native symbol outside this library; it
    // points at the Jacobian, not at a derivative function.
    request.jacobian = reinterpret_cast<lna_jacobian_fn>(R_ExternalPtrAddr(model));
    request.n = check.integer_scalar(n_value, "n");
    if (request.n < 1 || request.n > most_species)
        check.fail("'n' must be from 1 to %d species, not %d", most_species, request.n);
    const int neq = tovi::lna_neq(request.n);
    request.y = check.real_vector(y, "y", neq, "the LNA state of n species, n(n+5)/2,");
    if (XLENGTH(y) != neq)
        check.fail("'y' has %lld values but the LNA state of %d species has n(n+5)/2 = %d",
                   static_cast<long long>(XLENGTH(y)), request.n, neq);
    request.par = check.real_vector(par, "par", 0, "the model");
    return request;
}

}  // namespace

extern "C" SEXP tovi_lna_jacobian_blocks(SEXP model, SEXP y, SEXP par, SEXP n_value)
{
    Request request{};
    tovi::guard([&] { request = check_arguments(model, y, par, n_value); });

    const int n = request.n;
    const tovi::LnaJacobianSizes sizes = tovi::lna_jacobian_sizes(n);
    SEXP j = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    SEXP d_v = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(sizes.d_v / n), n));
    SEXP d_m = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    tovi::guard([&] {
        tovi::evaluate_lna_jacobian(request.jacobian, n, 0.0, request.y, request.par, REAL(j),
                                    REAL(d_v), REAL(d_m));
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
