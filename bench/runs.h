// One integration of a benchmark problem by either solver. Each solver gets
// a session that holds everything sized for the problem, created once, so
// that a timed run allocates nothing and measures the integration alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "problems.h"

namespace bench {

// What one integration produced.
struct Run {
    std::vector<double> y;  // the state at each output time, output by output
    long steps = 0;
    long rhs_calls = 0;     // including those spent on difference-quotient Jacobians
    long jac_evals = 0;
    int starts = 0;         // solver starts: 1, or one per output interval
    int bdf_ends = 0;       // starts whose last step was a BDF step
    int stiff_restarts = 0; // failed non-stiff starts run again in BDF
    std::string failure;    // empty when every output was reached
};

// ---- lsoda, called as the package's integration wrapper calls it -------
//
// Also with its restart: a start whose first Adams step fails for
// corrector convergence is run again from the same state in BDF, on the
// same process-wide state blocks, and the run goes on from there.

struct LsodaSession {
    const Problem* problem;
    Tolerance tol;
    int mxstep;  // 0: the solver's default (iopt 0)
    std::vector<double> par;
    std::vector<double> y;
    std::vector<double> start;  // y at the last fresh start
    std::vector<double> rwork;
    std::vector<int> iwork;
};

// mxstep above 0 raises the per-call step limit through the optional
// inputs; the benchmark runs leave it at 0, as the package does.
LsodaSession make_lsoda_session(const Problem& problem, Tolerance tol, int mxstep = 0);
void run_lsoda(LsodaSession& session, Run& run);

// ---- CVODE ---------------------------------------------------------------

struct CvodeSession;

struct CvodeSessionDeleter {
    void operator()(CvodeSession* session) const;
};
using CvodeHandle = std::unique_ptr<CvodeSession, CvodeSessionDeleter>;

// BDF with Newton iteration and a dense difference-quotient Jacobian, or
// Adams with fixed-point iteration, as the problem asks; re-initialised
// (not rebuilt) for every start.
CvodeHandle make_cvode_session(const Problem& problem, Tolerance tol, long mxstep = 8500);
void run_cvode(CvodeSession& session, Run& run);

// The SUNDIALS release the peer was built against.
const char* peer_version();

}  // namespace bench
