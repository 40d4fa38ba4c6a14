// What integrations and evaluations end with, as data: the solver's
// messages as the values it wrote them with, the facts of a failed run, and
// the status of an evaluation. The console texts of the solver's messages
// and of its failures are formatted from these (src/solver/messages.cpp,
// src/lna/integration.cpp); the R layer reads the fields themselves.
//
// Nothing here calls R or the host layer, so any thread may use it.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace tovi {

// One call of the solver's message routine: its catalogue number and level,
// the text as it is printed (whole groups of 4 characters, at most 60), and
// the integer and real values with how many of each are printed.
struct SolverMessage {
    int nerr = 0;
    int level = 1;
    std::string text;
    int ni = 0;
    int i1 = 0;
    int i2 = 0;
    int nr = 0;
    double r1 = 0.0;
    double r2 = 0.0;
};

// The lines of messages as the solver prints them (a text line, then its
// value lines), oldest first, appended to lines.
void append_message_lines(const std::vector<SolverMessage>& messages,
                          std::vector<std::string>& lines);
void append_message_lines(const SolverMessage& message, std::vector<std::string>& lines);

// The facts of one integration that did not reach its output time.
struct FailedRun {
    int istate = 0;  // the solver's istate; 0 for a fatal message
    double t_start = std::numeric_limits<double>::quiet_NaN();
    double t_reached = std::numeric_limits<double>::quiet_NaN();
    double t_asked = std::numeric_limits<double>::quiet_NaN();
    double h_last = std::numeric_limits<double>::quiet_NaN();  // the step size in force
    long long steps = 0;                                       // steps of the run
    bool aborted = false;                                      // ended by a fatal message (the repeat guards)
    bool over_budget = false;                                  // stopped by the step budget of its evaluation
    bool wrong_time = false;                                   // reported success away from the output time
};

// How an evaluation of one piece of work ended. The names are what the R
// layer reads (evaluation_status_name).
enum class EvaluationStatus {
    ok,            // a value
    solver,        // an integration failed (run holds its facts)
    budget,        // the step budget of the evaluation was used up
    aborted,       // a fatal solver message ended the run
    undefined,     // a term is not a number (note says why)
    contradicted,  // an observation its prediction rules out: the value is -Inf
    numerical,     // another numerical failure (a filter prediction that cannot be scored)
    refused,       // an input of the point that the problem refuses
    rate_law,      // a rate law failed at a state the LNA reached (fault holds the facts)
    internal,      // out of memory, or an internal error
};
const char* evaluation_status_name(EvaluationStatus status);

// Where the work of an evaluation leaves what it knows of the failure it is
// about to throw (tovi::Error with the contract's text), for whoever
// catches it: one slot per thread, so a worker's failure stays with the
// worker that caught it. The integrations leave the facts of a failed run
// (status solver, budget or aborted, as the run's flags say); the
// observation filter's entry point marks its numerical failures (a failed
// run that it passes on keeps its facts).
void remember_failed_run(const FailedRun& run, const std::string& message);
void remember_numerical_failure(const std::string& message);

// What the slot holds of the failure whose message is `message`: its
// status and, for a failed run, its facts; the slot is emptied. False (and
// the slot emptied) when it holds another failure or none.
bool take_failure(const std::string& message, EvaluationStatus& status, FailedRun& run);

// The status of a piece whose work threw a tovi::Error with message, and
// the facts of its failed run where an integration threw it; a failure of
// which nothing was left is numerical.
EvaluationStatus failure_status(const std::string& message, FailedRun& run);

}  // namespace tovi
