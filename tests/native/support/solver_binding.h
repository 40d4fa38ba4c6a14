// The solver state the native solver suites run on.
//
// Every solver suite runs twice under CTest: on the process-wide blocks
// ls0001_ / lsa001_ / eh0001_ (the exported binding), and with
// TOVI_TEST_SOLVER_STATE=record on a private tovi::SolverRecord. The tests
// reach the state only through the functions here, so the same expectations
// hold in both runs. On a private record the process-wide blocks are filled
// with a poison pattern when the process starts and must be unchanged when
// it ends: a routine that still read them would compute with garbage, and
// one that wrote them would be caught at the end.
#pragma once

#include "solver/solver.h"

namespace tovi::test {

// The state in force, and its blocks.
tovi::SolverState solver_state();
ls0001_block& solver_ls();
lsa001_block& solver_lsa();
eh0001_block& solver_settings();

// The blocks as at load (message settings included), and no pending messages.
void fresh_solver_state();

// A private record's collected messages go to the captured console; a no-op
// on the process-wide blocks, whose messages are printed as they come.
void report_messages();

// Runs body and reports the messages it left, also when it throws.
template <typename Body>
void reporting(Body&& body)
{
    try {
        body();
    } catch (...) {
        report_messages();
        throw;
    }
    report_messages();
}

// lsoda on the state in force, as the library calls it (tovi::lsoda).
void internal_lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol,
                    double* rtol, double* atol, int* itask, int* istate, int* iopt,
                    double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt,
                    double* fparam);

// lsoda through a boundary, as a native caller does: lsoda_ itself on the
// process-wide blocks, the boundary helper around tovi::lsoda on a record.
void exported_lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol,
                    double* rtol, double* atol, int* itask, int* istate, int* iopt,
                    double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt,
                    double* fparam);

}  // namespace tovi::test
