// The contracts' normal log-density of GSL objects, on the engine's
// Cholesky factorisation (DegenerateNormal::score_full_rank, the one
// the likelihood methods score with), so that a native caller's ldmvnorm
// and the terms of calclik agree to the last bit.

#include <cstdio>

#include "contracts/likelihood.h"
#include "problem/degenerate_normal.h"
#include "support/error.h"

namespace tovi {

namespace {

// A negative n would wrap to a huge size.
int checked_dimension(int n)
{
    if (n < 1)
        throw Error("tovi: a normal density needs a dimension of at least 1");
    return n;
}

}  // namespace

DensityWork::DensityWork(int size) : n(checked_dimension(size)), normal(size) {}

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma)
{
    DensityWork work(n);
    return ldmvnorm(n, x, mean, sigma, work);
}

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma,
                DensityWork& work)
{
    const std::size_t size = static_cast<std::size_t>(checked_dimension(n));
    if (n > work.n || x == nullptr || mean == nullptr || sigma == nullptr || x->size != size ||
        mean->size != size || sigma->size1 != size || sigma->size2 != size) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "ldmvnorm: x and mean must have %d values and Sigma %d x %d (work for "
                      "at most %d)",
                      n, n, n, work.n);
        throw Error(message);
    }
    DegenerateNormal& normal = work.normal;
    normal.start(n);
    double* f = normal.f();
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            f[i + size * j] = gsl_matrix_get(sigma, i, j);
    for (int i = 0; i < n; ++i) {
        normal.observed()[i] = gsl_vector_get(x, i);
        normal.v()[i] = gsl_vector_get(x, i) - gsl_vector_get(mean, i);
    }
    return normal.score_full_rank();
}

}  // namespace tovi
