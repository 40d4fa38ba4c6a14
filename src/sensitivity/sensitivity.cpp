// The stacked state-and-sensitivity system and its integration (see
// sensitivity.h).
//
// The settings are those of tovi::integrate and integrate_lna: itol 1,
// itask 1, istate 1, iopt 0, and jt 1 only so that the driver runs a Newton
// iteration under BDF; the Newton matrix comes from the record's
// SensitivityNewton through the solver state, and the step core takes its
// norms in fused passes (SolverState::fused_norms), as for integrate_lna.

#include "support/r_blas_lapack.h"

#include "sensitivity/sensitivity.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "lna/lna_newton.h"
#include "lna/lna_newton_system.h"
#include "lna/rate_laws.h"
#include "support/error.h"

namespace tovi {

namespace {

// y <- y + A x for the rows x columns matrix A.
void add_product(int rows, int columns, const double* a, const double* x, double* y)
{
    const int unit = 1;
    const double one = 1.0;
    F77_CALL(dgemv)
    ("N", &rows, &columns, &one, a, &rows, x, &unit, &one, y, &unit FCONE);
}

}  // namespace

// ---- The right-hand side ------------------------------------------------------

void SensitivityRhs::configure(const LnaSensitivitySystem& system, double* par)
{
    system_ = system;
    par_ = par;
    n_ = system.n;
    neq_ = lna_neq(system.n);
    nv_ = n_ * (n_ + 1) / 2;
    npar_ = system.npar;
    const std::size_t n = static_cast<std::size_t>(n_);
    grow(j_, n * n);
    grow(d_v_, static_cast<std::size_t>(nv_) * n);
    grow(d_m_, n * n);
    grow(dfdp_, static_cast<std::size_t>(neq_) * std::max(npar_, 1));
    grow(square_, n * n);
    grow(product_, n * n);
}

void SensitivityRhs::evaluate(double t, const double* y, double* ydot)
{
    const int n = n_;
    const int neq = neq_;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    // The model's functions take non-const pointers, as the solver's
    // derivative does; they read y only. Copies of t and neq, so that a model
    // cannot move the solver's.
    double* state = const_cast<double*>(y);
    int neq_copy = neq;
    double t_copy = t;

    std::fill(ydot, ydot + neq, 0.0);
    system_.deriv(&neq_copy, &t_copy, state, ydot, par_);
    if (npar_ == 0)
        return;

    std::fill(j_.begin(), j_.begin() + nn, 0.0);
    std::fill(d_v_.begin(), d_v_.begin() + static_cast<std::size_t>(nv_) * n, 0.0);
    std::fill(d_m_.begin(), d_m_.begin() + nn, 0.0);
    neq_copy = neq;
    t_copy = t;
    system_.jacobian(&neq_copy, &t_copy, state, par_, j_.data(), d_v_.data(), d_m_.data());
    const std::size_t columns = static_cast<std::size_t>(neq) * npar_;
    std::fill(dfdp_.begin(), dfdp_.begin() + columns, 0.0);
    neq_copy = neq;
    t_copy = t;
    system_.parameters(&neq_copy, &t_copy, state, par_, dfdp_.data());

    const int m0 = lna_mean_index(neq, n);
    const double one = 1.0;
    const double zero = 0.0;
    for (int k = 0; k < npar_; ++k) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(k + 1) * neq;
        const double* s = y + offset;
        double* ds = ydot + offset;
        std::copy(dfdp_.begin() + static_cast<std::ptrdiff_t>(k) * neq,
                  dfdp_.begin() + static_cast<std::ptrdiff_t>(k + 1) * neq, ds);

        // phi: J s_phi. m: D_m s_phi + J s_m.
        add_product(n, n, j_.data(), s, ds);
        add_product(n, n, d_m_.data(), s, ds + m0);
        add_product(n, n, j_.data(), s + m0, ds + m0);

        // V: D_V s_phi + J S_V + S_V J', the last two as P + P' with P = J S_V.
        add_product(nv_, n, d_v_.data(), s, ds + n);
        for (int a = 0; a < n; ++a) {
            for (int b = a; b < n; ++b) {
                const double value = s[lna_cov_index(n, a, b)];
                square_[a + static_cast<std::size_t>(b) * n] = value;
                square_[b + static_cast<std::size_t>(a) * n] = value;
            }
        }
        F77_CALL(dgemm)
        ("N", "N", &n_, &n_, &n_, &one, j_.data(), &n_, square_.data(), &n_,
         &zero, product_.data(), &n_ FCONE FCONE);
        for (int a = 0; a < n; ++a)
            for (int b = a; b < n; ++b)
                ds[lna_cov_index(n, a, b)] += product_[a + static_cast<std::size_t>(b) * n] +
                                              product_[b + static_cast<std::size_t>(a) * n];
    }
}

// ---- The Newton system --------------------------------------------------------

// One structured factor of I - gamma J_full(y) at the state block, used for
// every block of the stack.
class SensitivityNewton final : public NewtonSystem {
public:
    void configure(lna_jacobian_fn jacobian, int n, int blocks, double* par)
    {
        if (!newton_ || newton_->species() != n)
            newton_ = std::make_unique<LnaNewton>(n);
        model_.resize(n);
        jacobian_ = jacobian;
        par_ = par;
        neq_ = lna_neq(n);
        blocks_ = blocks;
    }

    bool factor(double t, double* y, double gamma, const double* ewt,
                double* jacobian_norm) override
    {
        model_.evaluate(jacobian_, neq_, t, y, par_);
        const bool factored = newton_->factor(gamma, model_.j(), model_.d_v(), model_.d_m());
        // The norm of the block diagonal matrix the factor stands for: the
        // largest of its blocks' weighted row sums.
        double largest = 0.0;
        for (int b = 0; b < blocks_; ++b) {
            const double norm = lna_jacobian_norm(*newton_, model_.j(), model_.d_m(),
                                                  ewt + static_cast<std::ptrdiff_t>(b) * neq_);
            if (norm > largest)
                largest = norm;
        }
        *jacobian_norm = largest;
        model_.clear_after(*newton_);
        return factored;
    }

    void solve(double* x) override
    {
        for (int b = 0; b < blocks_; ++b)
            newton_->solve(x + static_cast<std::ptrdiff_t>(b) * neq_);
    }

private:
    lna_jacobian_fn jacobian_ = nullptr;
    double* par_ = nullptr;
    int neq_ = 0;
    int blocks_ = 0;
    std::unique_ptr<LnaNewton> newton_;
    LnaJacobianBlocks model_;  // the model's blocks at the state block
};

SensitivityRecord::SensitivityRecord() : newton(std::make_unique<SensitivityNewton>()) {}

SensitivityRecord::~SensitivityRecord() = default;

// ---- The integration ----------------------------------------------------------

namespace {

void stacked_rhs(int*, double* t, double* y, double* ydot, double* fparam)
{
    reinterpret_cast<SensitivityRhs*>(fparam)->evaluate(*t, y, ydot);
}

}  // namespace

int integrate_sensitivities(SensitivityRecord& record, const LnaSensitivitySystem& system,
                            double* y, double t, double tout, double* par, double rtol,
                            double atol)
{
    if (system.deriv == nullptr || system.jacobian == nullptr ||
        (system.npar > 0 && system.parameters == nullptr))
        fail("integrate_sensitivities: the model has no %s",
             system.deriv == nullptr      ? "derivative function"
             : system.jacobian == nullptr ? "Jacobian function"
                                          : "parameter derivatives");
    if (system.n < 1 || system.npar < 0)
        fail("integrate_sensitivities: %d species and %d parameters; at least one species is "
             "needed",
             system.n, system.npar);
    if (tout == t)
        return 1;

    const long long block = lna_neq(system.n);
    const long long total = block * (static_cast<long long>(system.npar) + 1);
    if (system.n > 20000 || 20 + 16 * total > INT_MAX)
        fail("integrate_sensitivities: %d species with %d parameters are more equations than "
             "the solver can address",
             system.n, system.npar);
    record.rhs.configure(system, par);
    record.newton->configure(system.jacobian, system.n, system.npar + 1, par);
    // The rate laws are checked on the LNA state, the first block; the
    // sensitivity blocks that follow it are derivatives, not states.
    RateLawCheck rate_laws(find_rate_laws(reinterpret_cast<const void*>(system.deriv)), par,
                           static_cast<int>(block), 1);
    rate_laws.accepted(t, y);
    const int istate = structured_solver_run(
        record.solver, *record.newton, record.rwork, record.iwork, stacked_rhs,
        reinterpret_cast<double*>(&record.rhs), static_cast<int>(total), y, t, tout, rtol, atol,
        "integrate_sensitivities", rate_laws.active() ? &rate_laws : nullptr);
    rate_laws.accepted(tout, y);
    return istate;
}

}  // namespace tovi
