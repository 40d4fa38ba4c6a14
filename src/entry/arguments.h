// Checks of the R arguments of the .Call entry points.
//
// Every entry point checks all of its arguments before it computes anything:
// the R type (nothing is coerced), the length, the range, and the relations
// between them. A bad argument throws tovi::Error with a message naming the
// entry point, the argument and what was expected, e.g.
//     calclik: 'data' has 9 values but nrows x stride needs 12
// These helpers call no R function that can jump.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "lna.h"
#include "model_context.h"

namespace tovi {

class ArgumentChecker {
public:
    explicit ArgumentChecker(const char* entry) : entry_(entry) {}

    // An integer vector of length at least 1 whose first element is not NA;
    // returns that element.
    int integer_scalar(SEXP value, const char* name) const;

    // A double vector of length at least 1 whose first element is not NaN.
    double real_scalar(SEXP value, const char* name) const;

    // A double (resp. integer) vector of at least min_length elements; what
    // says where the requirement comes from ("nrows x stride", "npar", ...).
    double* real_vector(SEXP value, const char* name, R_xlen_t min_length,
                        const char* what) const;
    int* integer_vector(SEXP value, const char* name, R_xlen_t min_length,
                        const char* what) const;

    // An external pointer holding the address of a compiled derivative
    // function (getNativeSymbolInfo(...)$address).
    deriv_fn model(SEXP value, const char* name) const;

    // Throws tovi::Error with "<entry>: " and the formatted text.
    [[noreturn]] void fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void require_type(SEXP value, SEXPTYPE type, const char* name, const char* expected) const;

    const char* entry_;
};

// The checks that calclik and runmodel share, filling the record: the system
// size (at least 1), and the observation matrix with its shape (nrows at
// least 0, stride at least 2, neq = n(n+5)/2 for the n = stride - 1 species,
// data holding at least nrows x stride values).
void check_system_size(const ArgumentChecker& check, SEXP system_size, model_context& record);
void check_observations(const ArgumentChecker& check, SEXP neq, SEXP data, SEXP nrows,
                        SEXP stride, model_context& record);

// The species count n whose LNA state vector has neq entries, or -1 when neq
// is not of the form n(n+5)/2.
int lna_species_for(int neq);

}  // namespace tovi
