// The log-likelihoods of many points from the outcomes of their pieces of
// work (evaluation.h), as the likelihood problems hand them to R: the
// pieces of a point are added up in series order, the solver's lines are
// reported and a failure is raised or recorded the way the library's
// single-evaluation routines report them.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "evaluation.h"

namespace tovi {

// What a problem keeps of its last evaluation, and how its pieces make its
// points.
struct PointOutcomes {
    // Piece after piece for each point; series s of the data is pieces
    // [first_piece[s], first_piece[s + 1]) of a point.
    std::vector<SeriesOutcome>& outcomes;
    const std::vector<int>& first_piece;
    // The lines of a failing point while they are handed to R: kept by the
    // problem rather than in the entry point's frame, which an R error may
    // leave.
    std::vector<std::string>& failure_text;
    bool& busy;  // an evaluation of the problem is running
    int npar;
    // The method whose announcement a capture of the console records before
    // each series (as calclik prints it), or -1 for none.
    int announced_method;
    // A point's sum ends with the series that makes it -Inf: later series
    // are neither added nor reported.
    bool ends_at_minus_infinity;
    // How many series count for each point (all when null): the others are
    // not evaluated and add nothing.
    const int* series_counted;
};

// The number of points in points: a double matrix with npar rows, one
// column a point, or a vector of the npar values of one point.
int checked_point_count(const ArgumentChecker& check, SEXP points, int npar);

// A thread count of at least 1.
int checked_threads(const ArgumentChecker& check, SEXP threads);

// strict TRUE: the first point that cannot be evaluated ends the call with
// the library's error, its lines written first. FALSE: such a point is
// NaN, with attributes "errors" and "lines". NA: nothing is written; NULL
// unless every point has a value and the solver had nothing to say.
enum class ReportMode { strict, lenient, quiet };
ReportMode report_mode(const ArgumentChecker& check, SEXP strict);

// Runs evaluate (which fills results.outcomes for count points) and makes
// the points' log-likelihoods of its outcomes as mode says, with the
// solver's lines of the points that have values written to the console
// series after series. theta holds the points' parameters (npar a point),
// printed with a failing point's lines where a term is undefined. entry
// names the caller in the refusal of a problem that is being evaluated
// already.
template <typename Evaluate>
SEXP point_logliks(const char* entry, const PointOutcomes& results, const double* theta,
                   int count, ReportMode mode, Evaluate&& evaluate);

// What point_logliks does once the outcomes are there; separate so that
// the template stays a thin shell around it.
SEXP point_logliks_of(const char* entry, const PointOutcomes& results, const double* theta,
                      int count, ReportMode mode, void (*evaluate)(void*), void* context);

template <typename Evaluate>
SEXP point_logliks(const char* entry, const PointOutcomes& results, const double* theta,
                   int count, ReportMode mode, Evaluate&& evaluate)
{
    return point_logliks_of(
        entry, results, theta, count, mode,
        [](void* context) { (*static_cast<std::remove_reference_t<Evaluate>*>(context))(); },
        &evaluate);
}

}  // namespace tovi
