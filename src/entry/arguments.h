// Checks of the R arguments of the .Call entry points.
//
// Every entry point checks all of its arguments before it computes anything:
// the R type (nothing is coerced), the length, the range, and the relations
// between them. A bad argument throws tovi::Error with a message naming the
// entry point, the argument and what was expected, e.g.
//     calclik: 'data' has 9 values but nrows x stride needs 12
// These helpers call no R function that can jump.
#pragma once

#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "lna/input_pieces.h"
#include "lna/lna.h"

namespace tovi {

class ArgumentChecker {
public:
    explicit ArgumentChecker(const char* entry) : entry_(entry) {}

    // An integer vector of length 1 that is not NA; returns its value.
    int integer_scalar(SEXP value, const char* name) const;

    // A double vector of length 1 that is not NaN.
    double real_scalar(SEXP value, const char* name) const;

    // A double vector of length 1, any value (NaN included).
    double real_value(SEXP value, const char* name) const;

    // The inputs' pieces of a call (input_pieces.h), views of breaks and
    // numbers: ascending finite breaks and, for each of the nbreaks + 1
    // pieces, the same count of finite numbers; an empty numbers means no
    // inputs.
    InputPieces input_pieces(SEXP breaks, SEXP numbers) const;

    // The inputs' pieces of count series: inputs is NULL (none: an empty
    // result) or a list of one list(breaks, numbers) per series, all with
    // the same count of numbers a piece.
    std::vector<InputPieces> series_input_pieces(SEXP inputs, R_xlen_t count) const;

    // A solver tolerance: a number between 0 and 1.
    double tolerance(SEXP value, const char* name) const;

    // A double (resp. integer) vector of at least min_length elements; what
    // says where the requirement comes from ("nrows x stride", "npar", ...).
    double* real_vector(SEXP value, const char* name, R_xlen_t min_length,
                        const char* what) const;
    int* integer_vector(SEXP value, const char* name, R_xlen_t min_length,
                        const char* what) const;

    // The address of a compiled derivative function: an external pointer of
    // class "NativeSymbol" or "RegisteredNativeSymbol", as
    // getNativeSymbolInfo(...)$address gives it, that is not null and does
    // not lie in this library. What the address points at cannot be checked
    // further.
    deriv_fn model(SEXP value, const char* name) const;

    // NULL (null returned) or the address of a model's analytic Jacobian
    // (lna.h), checked as model() checks a derivative function.
    lna_jacobian_fn lna_jacobian(SEXP value, const char* name) const;

    // The number of LNA state values of n species, formed in 64 bits; the
    // species must fit the solver's work arrays, which are allocated now.
    // what names where n comes from ("the length of 'state'").
    int lna_equations(long long n, const char* what) const;

    // One reaction order per parameter (count entries of orders), none NA,
    // each within the range where the shift system_size^(1 - order) of the
    // molecule-count scale is a finite, non-zero number.
    int* orders(SEXP value, const char* name, R_xlen_t count, const char* what,
                int system_size) const;

    // TRUE or FALSE (not NA).
    bool logical_flag(SEXP value, const char* name) const;

    // A finite double above 0.
    double positive_number(SEXP value, const char* name) const;

    // The system size Omega: an integer of at least 1.
    int system_size(SEXP value, const char* name) const;

    // A species count n from 1 to most_species.
    int species_count(SEXP value, const char* name) const;

    // stride values a row, the time and then the counts of stride - 1 >= 1
    // species.
    int stride(SEXP value, const char* name) const;

    // neq, which must be the LNA state length n(n+5)/2 of the stride - 1
    // species of a row of stride values (whose work arrays must fit).
    int lna_state_length(int neq, const char* name, int stride) const;

    // The length values at x are finite, or NaN (NA included) where
    // allow_nan says so; infinities never pass.
    void finite_values(const double* x, R_xlen_t length, const char* name,
                       bool allow_nan = false) const;

    // A double vector of exactly length values, any values; the length is a
    // double so that a product of dimensions cannot overflow.
    const double* sized_reals(SEXP value, const char* name, double length,
                              const char* what) const;

    // A double vector of exactly length values, all finite unless NaN is
    // allowed; when rows >= 0, an R matrix's dimensions (if it has them)
    // must be rows x cols.
    const double* exact_reals(SEXP value, const char* name, R_xlen_t length, const char* what,
                              bool allow_nan = false, int rows = -1, int cols = -1) const;

    // Throws tovi::Error with "<entry>: " and the formatted text.
    [[noreturn]] void fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void require_type(SEXP value, SEXPTYPE type, const char* name, const char* expected) const;
    // value of the type and at least min_length elements (real_vector and
    // integer_vector).
    void require_vector(SEXP value, SEXPTYPE type, const char* name, const char* expected,
                        R_xlen_t min_length, const char* what) const;
    void require_single(SEXP value, const char* name, const char* expected) const;

    const char* entry_;
};

// Most species an entry point takes: the d_v block of the LNA Jacobian of
// n species holds n^2 (n + 1) / 2 doubles, 4 GB at 1000.
constexpr int most_species = 1000;

// Most parameters a model may have: d(dy/dt)/d par holds neq of them.
constexpr int most_parameters = 10000;

// The observation matrix of calclik and runmodel, checked: nrows (at least
// 0) rows of stride values, data holding at least nrows x stride values,
// and neq the LNA state length of the stride - 1 species.
struct ObservationMatrix {
    double* data;
    int nrows;
    int stride;
    int neq;
};
ObservationMatrix check_observation_matrix(const ArgumentChecker& check, SEXP neq,
                                           SEXP data, SEXP nrows, SEXP stride);

// Starts an entry-point call: the solver's repeat guards count within one R
// call only.
void begin_entry_call();

// The species count n whose LNA state vector has neq entries, or -1 when neq
// is not of the form n(n+5)/2.
int lna_species_for(int neq);

}  // namespace tovi
