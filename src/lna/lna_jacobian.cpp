#include "lna/lna_jacobian.h"

#include <algorithm>

#include "lna/lna.h"

namespace tovi {

LnaJacobianSizes lna_jacobian_sizes(int n)
{
    const long long species = n;
    return {species * species, species * (species + 1) / 2 * species, species * species};
}

void evaluate_lna_jacobian(lna_jacobian_fn jacobian, int n, double t, const double* y,
                           const double* par, double* j, double* d_v, double* d_m)
{
    const LnaJacobianSizes sizes = lna_jacobian_sizes(n);
    std::fill(j, j + sizes.j, 0.0);
    std::fill(d_v, d_v + sizes.d_v, 0.0);
    std::fill(d_m, d_m + sizes.d_m, 0.0);
    int neq = lna_neq(n);
    // The model's contract takes non-const pointers, as the derivative
    // function's does; it reads y and par only.
    jacobian(&neq, &t, const_cast<double*>(y), const_cast<double*>(par), j, d_v, d_m);
}

}  // namespace tovi
