/*
 * The fluctuation part of the linear noise approximation, shared by the test
 * models.
 *
 * A model fills the derivatives of its macroscopic part phi itself and hands
 * over, at the current phi, the Jacobian J of the macroscopic rates and the
 * diffusion matrix D = S diag(a(phi)) S^T (S the stoichiometry, a the
 * propensities per unit volume), both n x n and row-major. This file adds
 *
 *     dV/dt = J V + V J^T + D    (upper triangle of V, row by row)
 *     dm/dt = J m
 *
 * in the layout of the LNA state vector: phi (n), the triangle of V
 * (n(n+1)/2), m (n).
 */
#ifndef TOVI_TEST_LNA_MOMENTS_H
#define TOVI_TEST_LNA_MOMENTS_H

/* V(i, j) for any i, j, read from the stored upper triangle. */
static double lna_cov(const double* y, int n, int i, int j)
{
    if (i > j) {
        int swap = i;
        i = j;
        j = swap;
    }
    return y[n + i * n - i * (i - 1) / 2 + (j - i)];
}

static void lna_fluctuations(int n, const double* jac, const double* diffusion,
                             const double* y, double* ydot)
{
    const int nv = n * (n + 1) / 2;
    const double* m = y + n + nv;
    double* dm = ydot + n + nv;
    int k = n;
    for (int i = 0; i < n; i++) {
        for (int j = i; j < n; j++) {
            double dv = diffusion[i * n + j];
            for (int l = 0; l < n; l++)
                dv += jac[i * n + l] * lna_cov(y, n, l, j) + lna_cov(y, n, i, l) * jac[j * n + l];
            ydot[k++] = dv;
        }
    }
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int l = 0; l < n; l++)
            s += jac[i * n + l] * m[l];
        dm[i] = s;
    }
}

#endif
