// Events on an LNA state: what a dose, a medium change or a dilution at a
// break of the schedule (input_pieces.h) does to the moments of the counts.
//
// The state is phi (n), the covariance V as its upper triangle row by row
// (n(n+1)/2) and the fluctuation means m (n), on a scale s at which the
// counts have mean s phi + sqrt(s) m and covariance s V (s is the system
// size, or 1 where the state is in counts). Each event maps the moments
// exactly:
//   add d      the mean shifts by d (in phi), the covariance is unchanged;
//   set v      the component is v for certain: phi_i = v / s, m_i = 0, and
//              row and column i of V are zero;
//   thin by f  each molecule stays with probability f, independently:
//              mean f mu, covariance f_i f_j C_ij off the diagonal and
//              f^2 C_ii + f (1 - f) mu_i on it (binomial thinning), with mu
//              and C the moments before the event.
// The map is affine in the state. Its linear part alone (shift = false:
// no dose, a set component zero) carries a derivative of the state by a
// parameter through the event, since the events' values are data.
#pragma once

#include <cmath>

#include "lna/input_pieces.h"
#include "lna/lna.h"

namespace tovi {

// V(i, j) of the state, either order.
inline double& packed_covariance(double* y, int n, int i, int j)
{
    return i <= j ? y[lna_cov_index(n, i, j)] : y[lna_cov_index(n, j, i)];
}

// Applies the events of break b of pieces, in their order, to the LNA state
// y of n species on scale s (see above).
inline void apply_state_events(const InputPieces& pieces, int b, double* y, int n, double s,
                               bool shift)
{
    double* m = y + lna_mean_index(lna_neq(n), n);
    const double root_s = std::sqrt(s);
    for (int e = pieces.event_start[b]; e < pieces.event_start[b + 1]; ++e) {
        const int i = pieces.event_species[e];
        const double value = pieces.event_value[e];
        switch (static_cast<StateEvent>(pieces.event_action[e])) {
        case StateEvent::add:
            if (shift)
                y[i] += value / s;
            break;
        case StateEvent::set:
            y[i] = shift ? value / s : 0.0;
            m[i] = 0.0;
            for (int j = 0; j < n; ++j)
                packed_covariance(y, n, i, j) = 0.0;
            break;
        case StateEvent::thin: {
            const double mean = s * y[i] + root_s * m[i];
            y[i] *= value;
            m[i] *= value;
            for (int j = 0; j < n; ++j)
                packed_covariance(y, n, i, j) *= value;
            // The diagonal, one entry of both row and column, has taken the
            // factor once: it takes it again, and the binomial draw adds
            // f (1 - f) mu in counts.
            double& vii = packed_covariance(y, n, i, i);
            vii = value * vii + value * (1.0 - value) * mean / s;
            break;
        }
        }
    }
}

}  // namespace tovi
