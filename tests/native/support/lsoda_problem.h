// One initial-value problem with its arguments and work arrays, for the
// solver's tests: the fields are the arguments of lsoda, set by a test and
// read back after a call.
#pragma once

#include <algorithm>
#include <vector>

#include "solver/solver.h"
#include "solver_binding.h"

namespace tovi::test {

struct Problem {
    rhs_fn f;
    jac_fn jac = nullptr;
    int neq;
    std::vector<double> y;
    double t;
    int itol = 1;
    std::vector<double> rtol;
    std::vector<double> atol;
    int itask = 1;
    int istate = 1;
    int iopt = 0;
    int jt = 2;
    int lrw;
    int liw;
    std::vector<double> rwork;
    std::vector<int> iwork;
    // Handed to every rhs call; test models use par[0] to count their calls
    // or to record the largest t they were called at.
    std::vector<double> par = {0.0};

    // Work arrays of the documented lengths for jt and band widths ml, mu
    // with the default orders: max(20 + 13n, 20 + 6n + M) + 3n and 20 + n.
    Problem(rhs_fn rhs, std::vector<double> y0, double t0, double rt, double at, int jt_ = 2,
            int ml = 0, int mu = 0)
        : f(rhs), neq(static_cast<int>(y0.size())), y(std::move(y0)), t(t0), rtol{rt},
          atol{at}, jt(jt_)
    {
        const int n = neq;
        const int newton = (jt == 4 || jt == 5) ? (2 * ml + mu + 1) * n + 2 : n * n + 2;
        lrw = std::max(20 + 13 * n, 20 + 6 * n + newton) + 3 * n;
        liw = 20 + n;
        rwork.assign(static_cast<std::size_t>(lrw), 0.0);
        iwork.assign(static_cast<std::size_t>(liw), 0);
        iwork[0] = ml;
        iwork[1] = mu;
    }

    // On the solver state in force (solver_binding.h).
    void to(double tout)
    {
        internal_lsoda(f, &neq, y.data(), &t, &tout, &itol, rtol.data(), atol.data(), &itask,
                       &istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw, jac, &jt,
                       par.data());
    }

    // Through the exported boundary, as a native caller or R's .C() would.
    void to_exported(double tout)
    {
        exported_lsoda(f, &neq, y.data(), &t, &tout, &itol, rtol.data(), atol.data(), &itask,
                       &istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw, jac, &jt,
                       par.data());
    }

    double hu() const { return rwork[10]; }
    double tcur() const { return rwork[12]; }
    double tswitch() const { return rwork[14]; }
    int nst() const { return iwork[10]; }
    int nfevals() const { return iwork[11]; }
    int njevals() const { return iwork[12]; }
    int last_method() const { return iwork[18]; }
    int cur_method() const { return iwork[19]; }
};

}  // namespace tovi::test
