/*
 * A native caller of tovi's inference routines, as another package's C code
 * would be: it receives the addresses of proflik, proflik2, optim, optim2,
 * hessian and varcov from R (getNativeSymbolInfo(..., PACKAGE = "tovi")),
 * builds a model_context of its own and calls them.
 *
 * The record is the one of model_context.h beside this file.
 *
 * Everything the record points at is R's transient storage or an R vector,
 * and the GSL vectors and matrices are views of it: when a routine ends the
 * call with an R error, nothing is left to free.
 *
 * Also here: a quadratic objective with a call counter for hessian, and a
 * model whose likelihood turns NaN above a given immigration rate.
 */
#include <math.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "model_context.h"

typedef double (*profile_fn)(struct model_context**);
typedef int (*fit_fn)(struct model_context**);
typedef double (*objective_fn)(const gsl_vector*, void*);
typedef int (*hessian_fn)(const gsl_vector*, objective_fn, void*, double, gsl_matrix*);
typedef SEXP (*report_fn)(struct model_context**, gsl_vector*, int);

static SEXP element(SEXP list, const char* name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    }
    Rf_error("profile_caller: the setup has no element '%s'", name);
    return R_NilValue;
}

static int int_of(SEXP list, const char* name) { return Rf_asInteger(element(list, name)); }
static double real_of(SEXP list, const char* name) { return Rf_asReal(element(list, name)); }

/* A routine's address from R, in the one function type that C lets every
 * other function pointer type be cast to and from. */
typedef void (*any_fn)(void);

static any_fn address_of(SEXP pointer)
{
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == NULL)
        Rf_error("profile_caller: expected the address of a native routine");
    return (any_fn) R_ExternalPtrAddrFn(pointer);
}

/* A vector of n doubles in R's transient storage, filled from values. */
static gsl_vector* transient_vector(gsl_vector_view* view, const double* values, int n)
{
    double* storage = (double*) R_alloc((size_t) n, sizeof(double));
    memcpy(storage, values, (size_t) n * sizeof(double));
    *view = gsl_vector_view_array(storage, (size_t) n);
    return &view->vector;
}

/* The record from a named list of settings (see helper-fitting.R). */
static struct model_context* new_record(SEXP setup, gsl_vector_view* logpar_view,
                                        gsl_vector_view* steps_view)
{
    struct model_context* record =
        (struct model_context*) R_alloc(1, sizeof(struct model_context));
    memset(record, 0, sizeof *record);
    SEXP logpar = element(setup, "logpar");
    SEXP steps = element(setup, "steps");
    record->data = REAL(element(setup, "data"));
    record->nrows = int_of(setup, "nrows");
    record->stride = int_of(setup, "stride");
    record->system_size = int_of(setup, "system_size");
    record->neq = int_of(setup, "neq");
    record->npar = int_of(setup, "npar");
    record->maxiter = int_of(setup, "maxiter");
    record->tol = real_of(setup, "tol");
    record->hess_step = real_of(setup, "hess_step");
    record->rtol = real_of(setup, "rtol");
    record->atol = real_of(setup, "atol");
    record->logpar = transient_vector(logpar_view, REAL(logpar), LENGTH(logpar));
    record->steps = transient_vector(steps_view, REAL(steps), LENGTH(steps));
    record->base_logpar = record->logpar->data;
    record->deriv = (deriv_fn) address_of(element(setup, "model"));
    record->penalise = int_of(setup, "penalise");
    record->method = int_of(setup, "method");
    record->orders = INTEGER(element(setup, "orders"));
    record->penalty_weight = real_of(setup, "penalty_weight");
    record->pindex = int_of(setup, "pindex");
    record->pindex2 = int_of(setup, "pindex2");
    record->pvalue = real_of(setup, "pvalue");
    record->pvalue2 = real_of(setup, "pvalue2");
    record->verbose = int_of(setup, "verbose");
    return record;
}

static SEXP vector_copy(const gsl_vector* v)
{
    SEXP copy = Rf_allocVector(REALSXP, (R_xlen_t) v->size);
    for (size_t i = 0; i < v->size; ++i)
        REAL(copy)[i] = gsl_vector_get(v, i);
    return copy;
}

/*
 * Calls a routine on a record built from setup. kind "profile" (proflik,
 * proflik2) or "fit" (optim, optim2). Returns list(value, logpar): the
 * routine's result and the record's logpar afterwards.
 */
SEXP caller_run(SEXP routine, SEXP kind, SEXP setup)
{
    gsl_vector_view logpar_view, steps_view;
    struct model_context* record = new_record(setup, &logpar_view, &steps_view);
    double value;
    if (strcmp(CHAR(STRING_ELT(kind, 0)), "profile") == 0)
        value = ((profile_fn) address_of(routine))(&record);
    else
        value = ((fit_fn) address_of(routine))(&record);

    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, Rf_ScalarReal(value));
    SET_VECTOR_ELT(result, 1, vector_copy(record->logpar));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("value"));
    SET_STRING_ELT(names, 1, Rf_mkChar("logpar"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

/* The exported varcov at the record's logpar. */
SEXP caller_report(SEXP routine, SEXP setup)
{
    gsl_vector_view logpar_view, steps_view;
    struct model_context* record = new_record(setup, &logpar_view, &steps_view);
    return ((report_fn) address_of(routine))(&record, record->logpar, 0);
}

/* f(x) = x'Ax / 2 + b'x + 3, A symmetric n x n (column-major), with a call count. */
struct quadratic {
    const double* a;
    const double* b;
    int n;
    int calls;
};

static double quadratic_value(const gsl_vector* x, void* params)
{
    struct quadratic* q = (struct quadratic*) params;
    q->calls++;
    double value = 3.0;
    for (int i = 0; i < q->n; ++i) {
        const double xi = gsl_vector_get(x, (size_t) i);
        value += q->b[i] * xi;
        for (int j = 0; j < q->n; ++j)
            value += 0.5 * xi * q->a[i + j * q->n] * gsl_vector_get(x, (size_t) j);
    }
    return value;
}

/*
 * hessian of the quadratic (A, b) at point, with step h, into a rows x cols
 * matrix first filled with `fill`. missing names an argument to pass as
 * NULL: "f", "H", "x" or "none". Returns list(status, H, calls).
 */
SEXP caller_hessian(SEXP routine, SEXP point, SEXP h, SEXP a, SEXP b, SEXP rows, SEXP cols,
                    SEXP fill, SEXP missing)
{
    const int nr = Rf_asInteger(rows), nc = Rf_asInteger(cols);
    const char* absent = CHAR(STRING_ELT(missing, 0));
    struct quadratic q = {REAL(a), REAL(b), LENGTH(point), 0};

    gsl_vector_view x_view;
    gsl_vector* x = transient_vector(&x_view, REAL(point), LENGTH(point));
    double* storage = (double*) R_alloc((size_t) nr * (size_t) nc, sizeof(double));
    for (int k = 0; k < nr * nc; ++k)
        storage[k] = Rf_asReal(fill);
    gsl_matrix_view H_view = gsl_matrix_view_array(storage, (size_t) nr, (size_t) nc);

    const int status = ((hessian_fn) address_of(routine))(
        strcmp(absent, "x") == 0 ? NULL : x,
        strcmp(absent, "f") == 0 ? NULL : quadratic_value, &q, Rf_asReal(h),
        strcmp(absent, "H") == 0 ? NULL : &H_view.matrix);

    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP H = Rf_allocMatrix(REALSXP, nr, nc);
    SET_VECTOR_ELT(result, 1, H);
    for (int i = 0; i < nr; ++i)
        for (int j = 0; j < nc; ++j)
            REAL(H)[i + j * nr] = storage[i * nc + j];
    SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(q.calls));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("status"));
    SET_STRING_ELT(names, 1, Rf_mkChar("H"));
    SET_STRING_ELT(names, 2, Rf_mkChar("calls"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

/*
 * Immigration-death (as tests/testthat/models/immigration_death.c) whose
 * variance equation turns its source negative once the immigration rate
 * par[0] exceeds nan_limit: the predicted variance goes negative and the
 * likelihood becomes NaN. Evaluations below the limit are counted.
 */
static double nan_limit = INFINITY;
static int calls_below_limit = 0;

void flaky_immigration_death(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    const double k1 = par[0], k2 = par[1];
    const double source = k1 + k2 * y[0];
    if (k1 > nan_limit) {
        ydot[1] = -2.0 * k2 * y[1] - source;
    } else {
        ydot[1] = -2.0 * k2 * y[1] + source;
        calls_below_limit++;
    }
    ydot[0] = k1 - k2 * y[0];
    ydot[2] = -k2 * y[2];
}

/* Sets the limit, resets the count and returns the count before the reset. */
SEXP caller_set_nan_limit(SEXP limit)
{
    SEXP before = Rf_ScalarInteger(calls_below_limit);
    nan_limit = Rf_asReal(limit);
    calls_below_limit = 0;
    return before;
}

/* One interval of the concentrations method through the exported logdens,
 * with the state length the caller chooses: two species, rows (0; 10, 5) and
 * (1; 12, 6), system size 10. */
typedef double (*interval_fn)(const double*, const double*, const int*, const double*,
                              const double*, double*, int, int, int, const double*,
                              const double*, deriv_fn, struct model_context**);

SEXP call_logdens(SEXP logdens_address, SEXP model, SEXP neq, SEXP params)
{
    interval_fn logdens = (interval_fn) R_ExternalPtrAddrFn(logdens_address);
    deriv_fn deriv = (deriv_fn) R_ExternalPtrAddrFn(model);
    const double from[2] = {10.0, 5.0}, to[2] = {12.0, 6.0};
    const int omega = 10;
    const double t0 = 0.0, t1 = 1.0, rtol = 1e-8, atol = 1e-8;
    double value = logdens(from, to, &omega, &t0, &t1, REAL(params), LENGTH(params),
                           INTEGER(neq)[0], 2, &rtol, &atol, deriv, NULL);
    return ScalarReal(value);
}

/* One interval through an exported interval method (logdens, logdens2 or
 * logdens3): rows c(time, counts) from and to, the series' first row in the
 * record that logdens3 reads it from, tolerances 1e-10 as calclik_args()
 * gives them. */
SEXP call_interval(SEXP address, SEXP model, SEXP from_row, SEXP to_row, SEXP first_row,
                   SEXP system_size, SEXP params)
{
    interval_fn method = (interval_fn) R_ExternalPtrAddrFn(address);
    struct model_context* record =
        (struct model_context*) R_alloc(1, sizeof(struct model_context));
    memset(record, 0, sizeof *record);
    record->data = REAL(first_row);
    const int n = LENGTH(from_row) - 1;
    const int omega = INTEGER(system_size)[0];
    const double rtol = 1e-10, atol = 1e-10;
    const double* from = REAL(from_row);
    const double* to = REAL(to_row);
    double value = method(from + 1, to + 1, &omega, &from[0], &to[0], REAL(params),
                          LENGTH(params), n * (n + 5) / 2, n, &rtol, &atol,
                          (deriv_fn) R_ExternalPtrAddrFn(model), &record);
    return ScalarReal(value);
}
