// Setting one component of a Gaussian state (set_component.h).

#include "problem/set_component.h"

#include <cstddef>

namespace tovi {

void set_component(double* mean, double* cov, int n, int component, double value)
{
    mean[component] = value;
    const std::size_t rows = static_cast<std::size_t>(n);
    const std::size_t c = static_cast<std::size_t>(component);
    for (std::size_t j = 0; j < rows; ++j) {
        cov[c + rows * j] = 0.0;
        cov[j + rows * c] = 0.0;
    }
}

}  // namespace tovi
