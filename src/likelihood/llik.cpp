// The likelihood dispatcher: one method function per interval (or logdens4
// once for the whole series), the terms added in row order, and the one
// place where a NaN log-likelihood becomes an error.

#include <cmath>
#include <cstddef>

#include "host.h"
#include "likelihood.h"

namespace tovi {

namespace {

using interval_fn = double (*)(const double*, const double*, const int*, const double*,
                               const double*, double*, int, int, int, const double*,
                               const double*, deriv_fn, model_context**, IntervalWork&);

double sum_intervals(interval_fn method, model_context** ctx, double* theta)
{
    model_context& record = **ctx;
    const int pairs = record.nrows - 1;
    if (pairs < 1)
        return 0.0;

    const int n = record.stride - 1;
    IntervalWork work(n, record.neq);
    double sum = 0.0;
    bool noted = false;
    for (int k = 0; k < pairs; ++k) {
        const double* from = record.data + static_cast<std::ptrdiff_t>(k) * record.stride;
        const double* to = from + record.stride;
        const double term =
            method(from + 1, to + 1, &record.system_size, from, to, theta, record.npar,
                   record.neq, n, &record.rtol, &record.atol, record.deriv, ctx, work);
        if (std::isnan(term) && !noted) {
            note_undefined_term(work, n, *from, *to);
            noted = true;
        }
        sum += term;
        host_poll_interrupt();
    }
    return sum;
}

// The NaN report. Every interval has been evaluated by now: the total is
// tested once, so the report covers the whole series.
[[noreturn]] void report_nan(const double* theta, int npar)
{
    console_printf("Thetas:\n");
    for (int i = 0; i < npar; ++i)
        console_printf("  %f\n", theta[i]);
    throw Error("Log-likelihood evaluation error - try a different initial value\n");
}

}  // namespace

double llik(model_context** ctx, double* theta)
{
    const model_context& record = **ctx;
    double sum = 0.0;
    switch (record.method) {
    case method_molecules:
        sum = sum_intervals(logdens2, ctx, theta);
        break;
    case method_concentrations:
        sum = sum_intervals(logdens, ctx, theta);
        break;
    case method_by_interval:
        sum = sum_intervals(logdens3, ctx, theta);
        break;
    case method_non_restarting:
        sum = tovi::logdens4(ctx, theta);
        break;
    default:
        break;
    }
    // Plus or minus infinity is a value like any other; only NaN has no
    // meaning to an optimiser.
    if (std::isnan(sum))
        report_nan(theta, record.npar);
    return sum;
}

}  // namespace tovi
