// The solver's process-wide state blocks and the work-array lengths it needs.

#include <algorithm>

#include "solver.h"

// Zero at load; a first call (istate 1) initialises what it needs.
ls0001_block ls0001_;
lsa001_block lsa001_;

namespace tovi {

WorkLengths work_lengths(int n, int hist_rows, int jt, int ml, int mu, int mxordn, int mxords)
{
    const bool band = (jt == 4 || jt == 5);
    WorkLengths lengths;
    lengths.newton_area = band ? (2 * ml + mu + 1) * n + 2 : n * n + 2;
    lengths.adams_need = 20 + (mxordn + 1) * hist_rows;
    lengths.bdf_need = 20 + (mxords + 1) * hist_rows + lengths.newton_area;
    lengths.lenrw = std::max(lengths.adams_need, lengths.bdf_need) + 3 * n;
    lengths.leniw = 20 + n;
    return lengths;
}

}  // namespace tovi
