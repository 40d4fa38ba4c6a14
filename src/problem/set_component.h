// Setting one component of a Gaussian state to a known value: the state's
// mean and covariance on the count scale, as the filter carries them
// between observation times (mean n values, covariance n x n column-major,
// both triangles).
//
// After X_i = value, the component is no longer random: its mean is the
// value, and its variance and its covariances with every other component
// are zero. The rest of the state keeps its moments. The filter resets the
// counters of incidence quantities to 0 at every observation time with it;
// an event that sets a species to a count is the same map.
#pragma once

namespace tovi {

void set_component(double* mean, double* cov, int n, int component, double value);

}  // namespace tovi
