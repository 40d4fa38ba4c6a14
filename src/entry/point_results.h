// The log-likelihoods of many points from the outcomes of their pieces of
// work (evaluation.h), as the likelihood problems hand them to R: the
// pieces of a point are added up in series order, and each point's outcome
// (its status, the facts of a failed integration, its counts and the
// solver's messages) is handed over as data, or, for native callers, its
// messages written and a failure raised the way the library's
// single-evaluation routines report them.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "problem/evaluation.h"

namespace tovi {

// What a problem keeps of its last evaluation, and how its pieces make its
// points.
struct PointOutcomes {
    // Piece after piece for each point; series s of the data is pieces
    // [first_piece[s], first_piece[s + 1]) of a point.
    std::vector<SeriesOutcome>& outcomes;
    const std::vector<int>& first_piece;
    // The lines of a point while they are handed to R: kept by the problem
    // rather than in the entry point's frame, which an R error may leave.
    std::vector<std::string>& text;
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

// Solver messages as a list of columns (nerr, level, ni, i1, i2, nr, r1, r2,
// text: the words of the call without the blanks around them), one row a
// call of the message routine, or NULL when there are
// none: each(visit) calls visit(message) for every message in order, and
// is called twice (once to count). R allocations only: nothing of C++ may
// be left for an R error to jump over.
template <typename Each>
SEXP message_columns(Each&& each)
{
    R_xlen_t count = 0;
    each([&](const SolverMessage&) { ++count; });
    if (count == 0)
        return R_NilValue;
    static const char* const names[] = {"nerr", "level", "ni", "i1", "i2", "nr", "r1", "r2",
                                        "text"};
    constexpr int columns = 9;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, columns));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, columns));
    for (int c = 0; c < columns; ++c) {
        SET_STRING_ELT(list_names, c, Rf_mkChar(names[c]));
        const SEXPTYPE type = c < 6 ? INTSXP : (c < 8 ? REALSXP : STRSXP);
        SET_VECTOR_ELT(list, c, Rf_allocVector(type, count));
    }
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    R_xlen_t row = 0;
    each([&](const SolverMessage& message) {
        SET_INTEGER_ELT(VECTOR_ELT(list, 0), row, message.nerr);
        SET_INTEGER_ELT(VECTOR_ELT(list, 1), row, message.level);
        SET_INTEGER_ELT(VECTOR_ELT(list, 2), row, message.ni);
        SET_INTEGER_ELT(VECTOR_ELT(list, 3), row, message.i1);
        SET_INTEGER_ELT(VECTOR_ELT(list, 4), row, message.i2);
        SET_INTEGER_ELT(VECTOR_ELT(list, 5), row, message.nr);
        SET_REAL_ELT(VECTOR_ELT(list, 6), row, message.r1);
        SET_REAL_ELT(VECTOR_ELT(list, 7), row, message.r2);
        // The words without the blanks around them.
        const std::size_t first = message.text.find_first_not_of(' ');
        const std::size_t last = message.text.find_last_not_of(' ');
        const int length = first == std::string::npos ? 0 : static_cast<int>(last - first + 1);
        SET_STRING_ELT(VECTOR_ELT(list, 8), row,
                       Rf_mkCharLen(message.text.c_str() + (length > 0 ? first : 0), length));
        ++row;
    });
    UNPROTECT(2);
    return list;
}

// A library message without its tag ("likelihood: ", "filter: "), the
// cause of a failure as the R layer words it.
std::string failure_cause(const std::string& message);

// The number of points in points: a double matrix with npar rows, one
// column a point, or a vector of the npar values of one point.
int checked_point_count(const ArgumentChecker& check, SEXP points, int npar);

// A thread count of at least 1.
int checked_threads(const ArgumentChecker& check, SEXP threads);

// strict TRUE: the first point that cannot be evaluated ends the call with
// the library's error, the solver's lines written first. FALSE: nothing is
// written; such a point is NaN, attribute "errors" gives the library's
// message of every point (NA for those with values), and attribute
// "outcome" the outcome of every point as data (point_logliks_of). NA:
// nothing is written; NULL unless every point has a value and the solver
// had nothing to say.
enum class ReportMode {
    strict,
    data,
    quiet
};
ReportMode report_mode(const ArgumentChecker& check, SEXP strict);

// The step budget of a point's evaluation: NULL, NA or Inf for none (the
// solver's own limit of 8500 steps a run), else a number of steps of at
// least 1.
long long checked_step_budget(const ArgumentChecker& check, SEXP max_steps);

// Runs evaluate (which fills results.outcomes for count points) and makes
// the points' log-likelihoods of its outcomes as mode says; strictly, with
// the solver's lines of the points that have values written to the
// console series after series. The outcome of mode data is a list of
// columns, one element a point: status (the name of its
// EvaluationStatus, outcome.h), istate, t_start, t_reached, t_asked and h
// (the step size in force) of a failed integration, series (the failing
// series, 1-based), time and species of a term that is not a number or is
// -Inf, steps, rhs_calls and stiff_restarts of the point's pieces, message
// and note (the library's texts of the failure) and cause (the message, or
// for an undefined term the note, without the library's tag "likelihood: "
// or "filter: "), messages: for each point NULL or a list of columns nerr,
// level, ni, i1, i2, nr, r1, r2 and text, one row a call of the solver's
// message routine, lines: those messages as the solver prints them, and
// reaction (1-based) and value of a rate law that failed (status rate_law,
// at time). NA marks a field a point does not have. theta holds the points' parameters (npar a point),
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
