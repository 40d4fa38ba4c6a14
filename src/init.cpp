// Registration of the package's .Call entry points.
//
// Every entry point is registered with its argument count, so R refuses a
// call with the wrong number of arguments before any native code runs, and
// the R functions call the registered symbols (C_calcdens, ...) rather than
// names that a model library loaded later could shadow. Dynamic lookup stays
// on: native callers and .C() still find the routines the library exports
// under their own names (lsoda_, llik, sample_points, ...).

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

SEXP calcdens(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP calclik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP runmodel(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP, SEXP);
SEXP simulate_gillespie(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP simulate_lna(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tovi_set_capture(SEXP);
SEXP tovi_take_captured();
SEXP tovi_filter(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tovi_condition(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tovi_filter_problem_new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP);
SEXP tovi_filter_problem_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                SEXP, SEXP, SEXP);
SEXP tovi_filter_problem_ready(SEXP);
SEXP tovi_lna_jacobian_blocks(SEXP, SEXP, SEXP, SEXP);
SEXP tovi_register_rate_laws(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tovi_problem_new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                      SEXP);
SEXP tovi_problem_loglik(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tovi_take_solver_outcome(SEXP);
SEXP tovi_problem_ready(SEXP);
SEXP tovi_apply_state_events(SEXP, SEXP, SEXP, SEXP);
SEXP tovi_lna_parameter_derivatives(SEXP, SEXP, SEXP, SEXP);
SEXP tovi_loglik_gradient(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                          SEXP, SEXP);

}  // extern "C"

namespace {

// R keeps every routine as a DL_FUNC and calls it with the registered number
// of arguments; the detour through void* says that the cast is deliberate.
template <typename Function>
DL_FUNC routine(Function* function)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void*>(function));
}

const R_CallMethodDef call_entries[] = {
    {"calcdens", routine(&calcdens), 10},
    {"calclik", routine(&calclik), 12},
    {"runmodel", routine(&runmodel), 17},
    {"simulate_gillespie", routine(&simulate_gillespie), 20},
    {"simulate_lna", routine(&simulate_lna), 10},
    {"tovi_set_capture", routine(&tovi_set_capture), 1},
    {"tovi_take_captured", routine(&tovi_take_captured), 0},
    {"tovi_filter", routine(&tovi_filter), 19},
    {"tovi_condition", routine(&tovi_condition), 5},
    {"tovi_filter_problem_new", routine(&tovi_filter_problem_new), 13},
    {"tovi_filter_problem_loglik", routine(&tovi_filter_problem_loglik), 13},
    {"tovi_filter_problem_ready", routine(&tovi_filter_problem_ready), 1},
    {"tovi_lna_jacobian_blocks", routine(&tovi_lna_jacobian_blocks), 4},
    {"tovi_register_rate_laws", routine(&tovi_register_rate_laws), 6},
    {"tovi_problem_new", routine(&tovi_problem_new), 13},
    {"tovi_problem_loglik", routine(&tovi_problem_loglik), 5},
    {"tovi_take_solver_outcome", routine(&tovi_take_solver_outcome), 1},
    {"tovi_problem_ready", routine(&tovi_problem_ready), 1},
    {"tovi_apply_state_events", routine(&tovi_apply_state_events), 4},
    {"tovi_lna_parameter_derivatives", routine(&tovi_lna_parameter_derivatives), 4},
    {"tovi_loglik_gradient", routine(&tovi_loglik_gradient), 14},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_tovi(DllInfo* dll)
{
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
}
