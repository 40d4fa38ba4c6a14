// LNA right-hand sides written out by hand for the native suites.
//
// Two species, for the sensitivity suites: with J the Jacobian of the drift and D the
// diffusion S diag(a) S' (or any derivative of the two), the covariance part
// of the state's derivative is J V + V J' + D and the mean part J m. The
// state y is (phi_1, phi_2, V_11, V_12, V_22, m_1, m_2).
#pragma once

struct TwoSpeciesParts {
    double j[2][2];
    double d[2][2];
};

inline void covariance_part(const TwoSpeciesParts& p, const double* y, double* out_v,
                            double* out_m)
{
    const double v[2][2] = {{y[2], y[3]}, {y[3], y[4]}};
    const double m[2] = {y[5], y[6]};
    double full[2][2];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            double sum = p.d[a][b];
            for (int l = 0; l < 2; ++l)
                sum += p.j[a][l] * v[l][b] + v[a][l] * p.j[b][l];
            full[a][b] = sum;
        }
    out_v[0] = full[0][0];
    out_v[1] = full[0][1];
    out_v[2] = full[1][1];
    for (int a = 0; a < 2; ++a)
        out_m[a] = p.j[a][0] * m[0] + p.j[a][1] * m[1];
}

// log(2 pi), for the normal densities the suites work out by hand.
constexpr double log_two_pi = 1.8378770664093453;

// Immigration-death, 0 -> X at k1 and X -> 0 at k2 x, as LNA equations in
// the derivative-function form: phi, V and m (neq 3), par = (k1, k2).
inline void immigration_death(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = par[0] - par[1] * y[0];
    ydot[1] = par[0] + par[1] * y[0] - 2 * par[1] * y[1];
    ydot[2] = -par[1] * y[2];
}
