/*
 * The LNA equations of the stiff chain, written by hand, for any number of
 * species n up to CHAIN_MAX_SPECIES (found from neq = n(n+5)/2).
 *
 *   k_in:    0 -> X1
 *   k_fast:  X_i -> X_{i+1}  for odd i      k_slow: for even i
 *   k_deg:   X_i -> 0        for every i
 *   k_bind:  X1 + Xn -> Xn
 *
 * Parameters in par: k_in, k_fast, k_slow, k_deg, k_bind (the order in
 * which the network in scaling_bench.R names them). The Jacobian J has at
 * most three non-zeros a row, so J V, and with it the whole derivative,
 * costs O(n^2): this is what a careful hand-written model of the network
 * costs, the reference the generated model is measured against.
 */
#include <math.h>

#define CHAIN_MAX_SPECIES 64

static double jv[CHAIN_MAX_SPECIES * CHAIN_MAX_SPECIES];
static double cov[CHAIN_MAX_SPECIES * CHAIN_MAX_SPECIES];

static int species_of(int neq)
{
    return (int) ((sqrt(25.0 + 8.0 * neq) - 5.0) / 2.0 + 0.5);
}

/* Rate constant of the conversion X_i -> X_{i+1}, i counted from 0. */
static double conversion(int i, const double* par)
{
    return i % 2 == 0 ? par[1] : par[2];
}

void stiff_chain(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) t;
    const int n = species_of(*neq);
    if (n < 3 || n > CHAIN_MAX_SPECIES)
        return;
    const double k_in = par[0], k_deg = par[3], k_bind = par[4];
    const double* phi = y;
    const double* m = y + *neq - n;
    const double x1 = phi[0], xn = phi[n - 1];

    /* drift */
    ydot[0] = k_in - (conversion(0, par) + k_deg) * x1 - k_bind * x1 * xn;
    for (int i = 1; i < n - 1; ++i)
        ydot[i] = conversion(i - 1, par) * phi[i - 1] - (conversion(i, par) + k_deg) * phi[i];
    ydot[n - 1] = conversion(n - 2, par) * phi[n - 2] - k_deg * xn;

    /* the covariance in full, from its triangle */
    int k = n;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            cov[i * n + j] = cov[j * n + i] = y[k++];

    /* J V, row by row over the non-zeros of J: (i, i-1), (i, i), and (0, n-1) */
    for (int i = 0; i < n; ++i) {
        const double diagonal = i == 0 ? -(conversion(0, par) + k_deg + k_bind * xn)
                              : i == n - 1 ? -k_deg
                              : -(conversion(i, par) + k_deg);
        const double below = i > 0 ? conversion(i - 1, par) : 0.0;
        for (int j = 0; j < n; ++j) {
            double s = diagonal * cov[i * n + j];
            if (i > 0) s += below * cov[(i - 1) * n + j];
            if (i == 0) s += -k_bind * x1 * cov[(n - 1) * n + j];
            jv[i * n + j] = s;
        }
    }

    /* V' = J V + V J' + S diag(a) S' */
    k = n;
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            double q = 0.0;
            if (i == j) {
                q += k_deg * phi[i];
                if (i == 0) q += k_in + k_bind * x1 * xn;
                if (i < n - 1) q += conversion(i, par) * phi[i];
                if (i > 0) q += conversion(i - 1, par) * phi[i - 1];
            } else if (j == i + 1) {
                q -= conversion(i, par) * phi[i];
            }
            ydot[k++] = jv[i * n + j] + jv[j * n + i] + q;
        }
    }

    /* m' = J m */
    double* mdot = ydot + *neq - n;
    mdot[0] = -(conversion(0, par) + k_deg + k_bind * xn) * m[0] - k_bind * x1 * m[n - 1];
    for (int i = 1; i < n - 1; ++i)
        mdot[i] = conversion(i - 1, par) * m[i - 1] - (conversion(i, par) + k_deg) * m[i];
    mdot[n - 1] = conversion(n - 2, par) * m[n - 2] - k_deg * m[n - 1];
}
