// The one wrapper through which the library integrates an LNA state vector.
//
// Every call is a complete, independent solver run from *t to *tout: itol 1
// (scalar tolerances), itask 1 (interpolate at tout), istate 1 (start
// afresh), iopt 0 (the solver's defaults, at most 8500 steps per call), jt 2
// (full Jacobian from difference quotients).

#include <cstdio>
#include <vector>

#include "boundary.h"
#include "error.h"
#include "lna.h"

namespace tovi {

namespace {

// The solver's work arrays, reused from call to call: integrate runs once
// per observation interval of every likelihood evaluation, and the solver
// reads nothing of them on a first call, so only their size matters.
struct SolverWorkspace {
    std::vector<double> rwork;
    std::vector<int> iwork;

    void reserve(int neq)
    {
        const std::size_t lrw = static_cast<std::size_t>(neq) * (neq + 15) + 22;
        const std::size_t liw = static_cast<std::size_t>(neq) + 20;
        if (rwork.size() < lrw)
            rwork.resize(lrw);
        if (iwork.size() < liw)
            iwork.resize(liw);
    }
};

SolverWorkspace workspace;

}  // namespace

int integrate(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
              double* rtol, double* atol)
{
    // A negative neq would make the lengths meaningless; the solver rejects
    // it in the same way as neq = 0.
    const int n = *neq > 0 ? *neq : 0;
    workspace.reserve(n);
    int lrw = n * (n + 15) + 22;
    int liw = n + 20;

    double rtol_copy = *rtol;
    double atol_copy = *atol;
    int itol = 1;
    int itask = 1;
    int istate = 1;
    int iopt = 0;
    int jt = 2;
    lsoda(deriv, neq, y, t, tout, &itol, &rtol_copy, &atol_copy, &itask, &istate, &iopt,
          workspace.rwork.data(), &lrw, workspace.iwork.data(), &liw, nullptr, &jt, par);

    if (istate > 0)
        return istate;
    char message[64];
    std::snprintf(message, sizeof message, "error istate = %d\n", istate);
    throw Error(message);
}

}  // namespace tovi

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
