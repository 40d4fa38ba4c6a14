// The exported integration wrapper and its twin: boundaries (boundary.h)
// around tovi::integrate (src/lna/integration.cpp), which runs on the
// calling thread's record and reports the solver's messages on the console.
//
// And what the R layer reads of the integrations its calls made on the R
// thread while the console was captured (calcdens, the filter, the
// gradient by sensitivities), as data:
//
//   .Call(C_tovi_take_solver_outcome, message)
//       list(messages, dropped, failure): the solver's messages of the
//       capture (NULL, or the columns nerr, level, ni, i1, i2, nr, r1, r2
//       and text of point_results.h), how many were left out beyond the
//       first 5000, and, when message (a string, or NULL) is the message of
//       the failure the R thread threw last and something was left of it
//       (outcome.h), what: list(status, istate, t_start, t_reached,
//       t_asked, h, steps, wrong_time, cause), status the name of its
//       EvaluationStatus and cause the message without the library's tag
//       (NULL otherwise). Both are forgotten.

#include <R.h>
#include <Rinternals.h>

#include "entry/point_results.h"
#include "lna/lna.h"
#include "support/boundary.h"

extern "C" {

int integrate(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
              double* rtol, double* atol)
{
    int istate = 0;
    tovi::guard([&] { istate = tovi::integrate(y, t, tout, par, neq, deriv, rtol, atol); });
    return istate;
}

int dointegration(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
                  double* rtol, double* atol)
{
    int istate = 0;
    tovi::guard([&] { istate = tovi::integrate(y, t, tout, par, neq, deriv, rtol, atol); });
    return istate;
}

}  // extern "C"

namespace {

// The captured messages, kept here between taking them from the solver and
// handing them to R, so that no C++ object lives in a frame R may leave.
std::vector<tovi::SolverMessage> taken_messages;

// The cause of the failure taken, kept here for the same reason.
std::string taken_cause;

SEXP failure_list(tovi::EvaluationStatus status, const tovi::FailedRun& run)
{
    static const char* const names[] = {"status", "istate", "t_start", "t_reached",
                                        "t_asked", "h", "steps", "wrong_time", "cause"};
    constexpr int fields = 9;
    const bool ran = status == tovi::EvaluationStatus::solver ||
                     status == tovi::EvaluationStatus::budget;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, fields));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, fields));
    for (int k = 0; k < fields; ++k)
        SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    SET_VECTOR_ELT(list, 0, Rf_mkString(tovi::evaluation_status_name(status)));
    SET_VECTOR_ELT(list, 1, Rf_ScalarInteger(ran ? run.istate : NA_INTEGER));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(run.t_start));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(run.t_reached));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(run.t_asked));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(run.h_last));
    SET_VECTOR_ELT(list, 6, Rf_ScalarReal(static_cast<double>(run.steps)));
    SET_VECTOR_ELT(list, 7, Rf_ScalarLogical(run.wrong_time ? TRUE : FALSE));
    SET_VECTOR_ELT(list, 8, Rf_mkString(taken_cause.c_str()));
    UNPROTECT(2);
    return list;
}

}  // namespace

extern "C" SEXP tovi_take_solver_outcome(SEXP message)
{
    if (message != R_NilValue && (TYPEOF(message) != STRSXP || XLENGTH(message) != 1))
        Rf_error("tovi_take_solver_outcome: 'message' must be NULL or one string");
    long long dropped = 0;
    tovi::FailedRun run;
    tovi::EvaluationStatus status = tovi::EvaluationStatus::numerical;
    bool failed = false;
    tovi::guard([&] {
        taken_messages = tovi::take_captured_messages(dropped);
        const char* text = message == R_NilValue || STRING_ELT(message, 0) == NA_STRING
                               ? nullptr
                               : CHAR(STRING_ELT(message, 0));
        failed = tovi::take_failure(text != nullptr ? text : "", status, run) && text != nullptr;
        taken_cause = failed ? tovi::failure_cause(text) : std::string();
    });
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("messages"));
    SET_STRING_ELT(names, 1, Rf_mkChar("dropped"));
    SET_STRING_ELT(names, 2, Rf_mkChar("failure"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_VECTOR_ELT(result, 0, tovi::message_columns([](auto&& visit) {
                       for (const tovi::SolverMessage& one : taken_messages)
                           visit(one);
                   }));
    SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(dropped)));
    SET_VECTOR_ELT(result, 2, failed ? failure_list(status, run) : R_NilValue);
    taken_messages.clear();
    UNPROTECT(2);
    return result;
}
