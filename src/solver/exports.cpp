// The solver's C interface: every routine under its exported name, with every
// argument passed by address, for native callers and R's .C().
//
// Each wrapper is a boundary (boundary.h): it forwards to the internal
// routine and turns a thrown tovi::Error into the end of the R call.

#include "solver/solver.h"
#include "support/boundary.h"

extern "C" {

// Gives C linkage to the driver, the step core and the linear algebra beneath them. Scalars are
// dereferenced inside the guarded lambda and passed on by value where the internal routine takes
// values, while arrays go through as the caller's own storage. Results come back through those
// arrays, an output pointer or the return value. The driver entry runs on the one global solver
// state, so a call with istate 2 or 3 continues whatever problem that state last held.
void lsoda_(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol, double* rtol,
            double* atol, int* itask, int* istate, int* iopt, double* rwork, int* lrw,
            int* iwork, int* liw, jac_fn jac, int* jt, double* fparam)
{
    tovi::guard([&] {
        tovi::lsoda(f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt, rwork, lrw,
                    iwork, liw, jac, jt, fparam);
    });
}

// yh and yh1 are two views of one history array: the driver passes the same pointer for both, and
// null for pjac and slvs.
void stoda_(int* neq, double* y, double* yh, int* nyh, double* yh1, double* ewt,
            double* savf, double* acor, double* wm, int* iwm, rhs_fn f, jac_fn jac,
            matrix_fn pjac, solve_fn slvs, double* fparam)
{
    tovi::guard([&] {
        tovi::stoda(neq, y, yh, nyh, yh1, ewt, savf, acor, wm, iwm, f, jac, pjac, slvs,
                    fparam);
    });
}

void prja_(int* neq, double* y, double* yh, int* nyh, double* ewt, double* ftem,
           double* savf, double* wm, int* iwm, rhs_fn f, jac_fn jac, double* fparam)
{
    tovi::guard([&] { tovi::prja(neq, y, yh, nyh, ewt, ftem, savf, wm, iwm, f, jac, fparam); });
}

void solsy_(double* wm, int* iwm, double* x, double* tem)
{
    tovi::guard([&] { tovi::solsy(wm, iwm, x, tem); });
}

void cfode_(int* meth, double* elco, double* tesco)
{
    tovi::guard([&] { tovi::cfode(*meth, elco, tesco); });
}

// Writes plain weights, not reciprocals; the driver inverts them before taking a norm. With rtol
// 0.01, atol 1 and y = 100 the weight is 2, and the norm needs 0.5.
void ewset_(int* n, int* itol, double* rtol, double* atol, double* ycur, double* ewt)
{
    tovi::guard([&] { tovi::ewset(*n, *itol, rtol, atol, ycur, ewt); });
}

double vmnorm_(int* n, double* v, double* w)
{
    // The lambda can't return the norm through guard, so it writes to this local captured by
    // reference.
    double norm = 0.0;
    tovi::guard([&] { norm = tovi::vmnorm(*n, v, w); });
    return norm;
}

double fnorm_(int* n, double* a, double* w)
{
    double norm = 0.0;
    tovi::guard([&] { norm = tovi::fnorm(*n, a, w); });
    return norm;
}

double bnorm_(int* n, double* a, int* nra, int* ml, int* mu, double* w)
{
    double norm = 0.0;
    tovi::guard([&] { norm = tovi::bnorm(*n, a, *nra, *ml, *mu, w); });
    return norm;
}

void intdy_(double* t, int* k, double* yh, int* nyh, double* dky, int* iflag)
{
    // A nonzero iflag means t was refused and dky holds no usable result.
    tovi::guard([&] { *iflag = tovi::intdy(*t, *k, yh, *nyh, dky); });
}

void dgefa_(double* a, int* lda, int* n, int* ipvt, int* info)
{
    // A nonzero info marks an exactly zero pivot; such factors must not go on to dgesl_, which
    // divides by the pivots.
    tovi::guard([&] { *info = tovi::dgefa(a, *lda, *n, ipvt); });
}

void dgesl_(double* a, int* lda, int* n, int* ipvt, double* b, int* job)
{
    tovi::guard([&] { tovi::dgesl(a, *lda, *n, ipvt, b, *job); });
}

// The band factors need ml extra rows for fill-in, so lda is at least 2 ml + mu + 1: 5 for ml = 1,
// mu = 2.
void dgbfa_(double* abd, int* lda, int* n, int* ml, int* mu, int* ipvt, int* info)
{
    tovi::guard([&] { *info = tovi::dgbfa(abd, *lda, *n, *ml, *mu, ipvt); });
}

void dgbsl_(double* abd, int* lda, int* n, int* ml, int* mu, int* ipvt, double* b, int* job)
{
    tovi::guard([&] { tovi::dgbsl(abd, *lda, *n, *ml, *mu, ipvt, b, *job); });
}

void xerrwx_(char* msg, int* nmes, int* nerr, int* level, int* ni, int* i1, int* i2, int* nr,
             double* r1, double* r2)
{
    // All the value pointers are read even when ni or nr is 0, so each must point to valid
    // storage.
    tovi::guard([&] { tovi::xerrwx(msg, *nmes, *nerr, *level, *ni, *i1, *i2, *nr, *r1, *r2); });
}

double d1mach_(int* i)
{
    double value = 0.0;
    tovi::guard([&] { value = tovi::d1mach(*i); });
    return value;
}

void i1mcry_(int* a, int* a1, int* b, int* c, int* d)
{
    tovi::guard([&] { tovi::i1mcry(a, a1, *b, *c, *d); });
}

}  // extern "C"
