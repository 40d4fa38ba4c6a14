// The solver's process-wide state blocks and the work-array lengths it needs.

#include <algorithm>
#include <limits>

#include "solver/solver.h"

// Zero at load; a first call (istate 1) initialises what it needs.
ls0001_block ls0001_;
lsa001_block lsa001_;

namespace tovi {

WorkLengths work_lengths(int n, int hist_rows, int jt, int ml, int mu, int mxordn, int mxords)
{
    // Formed in 64 bits and capped at the largest int, so that a huge neq
    // asks for more than any lrw can give instead of overflowing.
    const auto capped = [](long long length) {
        return static_cast<int>(std::min<long long>(length, std::numeric_limits<int>::max()));
    };
    const bool band = (jt == 4 || jt == 5);
    const long long rows = n;
    const long long newton = band ? (2LL * ml + mu + 1) * rows + 2 : rows * rows + 2;
    const long long adams = 20 + (mxordn + 1LL) * hist_rows;
    const long long bdf = 20 + (mxords + 1LL) * hist_rows + newton;
    WorkLengths lengths;
    lengths.newton_area = capped(newton);
    lengths.adams_need = capped(adams);
    lengths.bdf_need = capped(bdf);
    lengths.lenrw = capped(std::max(adams, bdf) + 3 * rows);
    lengths.leniw = capped(20 + rows);
    return lengths;
}

WorkLengths structured_work_lengths(int n, int hist_rows, int mxordn, int mxords)
{
    const auto capped = [](long long length) {
        return static_cast<int>(std::min<long long>(length, std::numeric_limits<int>::max()));
    };
    const long long adams = 20 + (mxordn + 1LL) * hist_rows;
    const long long bdf = 20 + (mxords + 1LL) * hist_rows;
    WorkLengths lengths;
    lengths.newton_area = 0;
    lengths.adams_need = capped(adams);
    lengths.bdf_need = capped(bdf);
    lengths.lenrw = capped(std::max(adams, bdf) + 3LL * n);
    lengths.leniw = 20;
    return lengths;
}

SolverState global_solver_state()
{
    return {&ls0001_, &lsa001_, &eh0001_, nullptr, nullptr, true, false};
}

void reset_repeat_guards(const SolverState& st)
{
    st.ls->same_t_count = 0;
    st.ls->illegal_count = 0;
}

void reset_repeat_guards() { reset_repeat_guards(global_solver_state()); }

}  // namespace tovi
