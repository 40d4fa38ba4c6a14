// The R lists that a fit returns, and the exported reports that build them.
//
// A list is allocated before the computation that fills it, so that no R
// allocation (which may jump) happens while C++ frames are alive: the
// internal varcov and genres write straight into the list's vectors.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "contracts/fitting/inference.h"

namespace tovi {

// The numeric vectors of a report list, npar values each; lc and uc are null
// in a list of estimates only.
struct ReportSlots {
    double* uc = nullptr;
    double* es = nullptr;
    double* lc = nullptr;
};

// A new list named "UC", "ES", "LC" (with_limits) or "ES" alone, of numeric
// vectors of npar values still to be filled through slots. The list is
// returned unprotected.
SEXP alloc_report(int npar, bool with_limits, ReportSlots* slots);

}  // namespace tovi

extern "C" {

// The exported reports: the list of tovi::varcov or tovi::genres at x. The
// third argument is not read.
SEXP varcov(model_context** ctx, gsl_vector* x, int unused);
SEXP genres(model_context** ctx, gsl_vector* x, int unused);

}  // extern "C"
