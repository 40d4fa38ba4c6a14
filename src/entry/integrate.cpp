// The exported integration wrapper and its twin: boundaries (boundary.h)
// around tovi::integrate (src/solver/integration.cpp), which runs on the
// calling thread's record and reports the solver's messages on the console.

#include "boundary.h"
#include "lna.h"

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
