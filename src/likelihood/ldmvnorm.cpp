// The multivariate normal log-density that scores every observation.

#include <cmath>
#include <limits>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_linalg.h>

#include "likelihood.h"

namespace tovi {

namespace {

// log(2 pi) rounded to double.
constexpr double log_two_pi = 1.8378770664093453;

bool has_zero_pivot(const gsl_matrix* lu)
{
    for (size_t i = 0; i < lu->size1; ++i)
        if (gsl_matrix_get(lu, i, i) == 0.0)
            return true;
    return false;
}

// GSL objects cannot be empty, and a negative n would wrap to a huge size.
int checked_dimension(int n)
{
    if (n < 1)
        throw Error("tovi: a normal density needs a dimension of at least 1");
    return n;
}

}  // namespace

DensityWork::DensityWork(int n)
    : lu(make_matrix(checked_dimension(n), n)),
      inverse(make_matrix(n, n)),
      permutation(make_permutation(n)),
      diff(make_vector(n)),
      product(make_vector(n))
{
}

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma)
{
    DensityWork work(n);
    return ldmvnorm(n, x, mean, sigma, work);
}

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma,
                DensityWork& work)
{
    gsl_matrix* lu = work.lu.get();
    int signum = 0;
    check_gsl(gsl_matrix_memcpy(lu, sigma), "copying the covariance");
    check_gsl(gsl_linalg_LU_decomp(lu, work.permutation.get(), &signum),
              "LU decomposition of the covariance");

    // An exactly singular covariance (a zero-length interval leaves V = 0; a
    // conservation law can give an exact zero pivot) has no density. GSL's
    // inversion would report it as an error, so it is answered here with NaN
    // before GSL is asked, and the dispatcher turns the NaN total into its
    // orderly evaluation error.
    if (has_zero_pivot(lu))
        return std::numeric_limits<double>::quiet_NaN();

    check_gsl(gsl_linalg_LU_invert(lu, work.permutation.get(), work.inverse.get()),
              "inverting the covariance");
    const double det = gsl_linalg_LU_det(lu, signum);

    gsl_vector* diff = work.diff.get();
    check_gsl(gsl_vector_memcpy(diff, x), "copying the observation");
    check_gsl(gsl_vector_sub(diff, mean), "subtracting the mean");

    // Only the upper triangle of the computed inverse is read, even where
    // rounding has made the lower one differ.
    gsl_vector* product = work.product.get();
    check_gsl(gsl_blas_dsymv(CblasUpper, 1.0, work.inverse.get(), diff, 0.0, product),
              "multiplying by the inverse covariance");
    double q = 0.0;
    check_gsl(gsl_blas_ddot(diff, product, &q), "forming the quadratic form");

    // A negative determinant (not positive definite after rounding) makes
    // log(det) and so the result NaN; it is returned as it is.
    return -0.5 * (std::log(det) + (n * log_two_pi + q));
}

}  // namespace tovi
