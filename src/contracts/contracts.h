// What the native contracts' adapters share (the folder's own header: no
// other folder includes it).
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "contracts/model_context.h"
#include "entry/arguments.h"

namespace tovi {

// The checks that calclik and runmodel share, filling the record: the two
// solver tolerances, and the observation matrix with its shape (see
// check_observations() of arguments.h; data points into the argument).
void check_tolerances(const ArgumentChecker& check, SEXP rtol, SEXP atol, model_context& record);
void check_observations(const ArgumentChecker& check, SEXP neq, SEXP data, SEXP nrows,
                        SEXP stride, model_context& record);

// Prints the announcement of a method code on the console
// (method_announcement(), likelihood_methods.h).
void announce_method(int method);

}  // namespace tovi
