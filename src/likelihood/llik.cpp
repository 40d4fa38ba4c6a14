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
                               const double*, deriv_fn, const double*, IntervalWork&);

double sum_intervals(interval_fn method, const LikelihoodInput& input, double* theta)
{
    const int pairs = input.nrows - 1;
    if (pairs < 1)
        return 0.0;

    const int n = input.stride - 1;
    IntervalWork work(n, input.neq);
    double sum = 0.0;
    bool noted = false;
    for (int k = 0; k < pairs; ++k) {
        const double* from = input.data + static_cast<std::ptrdiff_t>(k) * input.stride;
        const double* to = from + input.stride;
        const double term =
            method(from + 1, to + 1, &input.system_size, from, to, theta, input.npar,
                   input.neq, n, &input.rtol, &input.atol, input.deriv, input.data, work);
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

LikelihoodInput likelihood_input(const model_context& record)
{
    LikelihoodInput input;
    input.data = record.data;
    input.nrows = record.nrows;
    input.stride = record.stride;
    input.system_size = record.system_size;
    input.neq = record.neq;
    input.npar = record.npar;
    input.method = record.method;
    input.rtol = record.rtol;
    input.atol = record.atol;
    input.deriv = record.deriv;
    return input;
}

double llik(const LikelihoodInput& input, double* theta)
{
    double sum = 0.0;
    switch (input.method) {
    case method_molecules:
        sum = sum_intervals(logdens2, input, theta);
        break;
    case method_concentrations:
        sum = sum_intervals(logdens, input, theta);
        break;
    case method_by_interval:
        sum = sum_intervals(logdens3, input, theta);
        break;
    case method_non_restarting:
        sum = tovi::logdens4(input, theta);
        break;
    default:
        break;
    }
    // Plus or minus infinity is a value like any other; only NaN has no
    // meaning to an optimiser.
    if (std::isnan(sum))
        report_nan(theta, input.npar);
    return sum;
}

double llik(model_context** ctx, double* theta)
{
    return llik(likelihood_input(**ctx), theta);
}

}  // namespace tovi
