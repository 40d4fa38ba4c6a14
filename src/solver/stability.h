// What the step core and the stiffness test share about the Adams methods'
// stability: the stability bound of each order.
#pragma once

namespace tovi {

// An Adams step of order q counts as stable while |h| times the Lipschitz
// estimate stays below entry q - 1. The bounds shrink with the order because
// the stability regions of the higher Adams methods are smaller.
inline constexpr double adams_stab_limit[12] = {0.5, 0.575, 0.55, 0.45, 0.35, 0.25,
                                                0.2, 0.15, 0.1, 0.075, 0.05, 0.025};

// The bound of Adams order q (1 to 12).
inline double adams_stab(int q) { return adams_stab_limit[q - 1]; }

}  // namespace tovi
