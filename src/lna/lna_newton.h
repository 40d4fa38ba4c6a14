// The Newton matrix of the LNA system in its block structure.
//
// For n species the state (phi, V, m) of lna.h has neq = n(n+5)/2 entries,
// and its Jacobian is block lower triangular:
//
//          phi     V      m
//   phi' [  J      0      0 ]
//   V'   [ D_V    L_J     0 ]      L_J(V) = J V + V J'  on symmetric V
//   m'   [ D_m     0      J ]
//
// with J = d phi'/d phi. The Newton matrix P = I - gamma * Jacobian
// therefore needs no factorisation of its own: the phi and m blocks are
// solved with one LU factorisation of I - gamma J, and the V block is the
// Lyapunov equation
//
//   (I/2 - gamma J) X + X (I/2 - gamma J)' = C,
//
// solved through the real Schur form of I/2 - gamma J and a
// quasi-triangular solve of the transformed equation that computes only
// one triangle of the symmetric solution. The Schur form is that of J
// (LAPACK dgees), J = Q T Q', so that I/2 - gamma J = Q (I/2 - gamma T) Q'
// for every gamma: a new gamma with the same J needs no new form. Everything is O(n^3) instead of
// the O(n^6) of a dense factorisation of P. Where J is sparse and nearly
// triangular in some order of the species, the V block is solved in that
// order instead (feedback_lyapunov.h), whichever the operation counts say
// is cheaper.
#pragma once

#include <vector>

#include "lna/feedback_lyapunov.h"

namespace tovi {

class LnaNewton {
public:
    // How the V block is solved: by the cheaper of the two methods for each
    // J, always through the Schur form, or in the order of the species
    // whenever that solve is stable, whatever it costs (for tests that need
    // the ordered solve on J with many feedback species).
    enum class CovarianceSolve {
        cheaper,
        schur,
        ordered
    };

    // Work space for n species, taken once (the ordered solve's capacitance
    // system when a J first needs it).
    explicit LnaNewton(int n, CovarianceSolve method = CovarianceSolve::cheaper);

    int species() const { return n_; }
    int equations() const { return neq_; }
    // Whether the last factor took the ordered solve of the V block rather
    // than the Schur form.
    bool ordered() const { return ordered_; }

    // Factors P for the blocks of the Jacobian at the predicted point, all
    // stored by columns: j (n x n), d_v (n(n+1)/2 x n: the rows of V' in the
    // order of the state vector, by phi) and d_m (n x n). The blocks are
    // copied, so the caller's storage may change afterwards. Returns false
    // when P is singular (I - gamma J has a zero pivot, or the Lyapunov
    // equation divides by an exactly zero sum of two eigenvalues, or of two
    // diagonal entries in the ordered solve) or the Schur form fails; solve
    // must not be called then.
    bool factor(double gamma, const double* j, const double* d_v, const double* d_m);

    // Overwrites x (neq values, in the order of the state vector) with
    // P^-1 x, using the last successful factor.
    void solve(double* x);

    // Adds to sums[row] (n(n+1)/2 rows) the terms |d_v(row, c)| / w[c] of
    // the non-zeros of the last factor's d_v, each row's in the order of the
    // columns c (lna_jacobian_norm). Valid after any factor, successful or
    // not.
    void add_coupling_sums(const double* w, double* sums) const;

    // Sets to zero the entries of d_v and d_m (laid out as factor takes
    // them) that were not zero at the last factor: storage that was zero
    // before the model wrote its blocks into it is all zero again.
    void clear_couplings(double* d_v, double* d_m) const;

private:
    int n_;
    int neq_;
    int nv_;  // n(n+1)/2
    double gamma_ = 0.0;
    CovarianceSolve method_;
    bool ordered_ = false;
    FeedbackLyapunov feedback_;
    std::vector<double> lu_;  // I - gamma J, factored
    std::vector<int> pivots_;
    std::vector<double> schur_;    // T of I/2 - gamma J = Q T Q'
    std::vector<double> schur_t_;  // T', so that rows of T lie in columns
    // The Schur form of J itself, T_J (with Q below), for the J it was
    // computed from, and T_J's eigenvalues.
    std::vector<double> schur_j_;
    std::vector<double> schur_j_source_;
    std::vector<double> wr_j_;
    std::vector<double> wi_j_;
    bool schur_of_j_ = false;
    std::vector<int> block_start_;  // the diagonal blocks of T (1 x 1 or 2 x 2)
    std::vector<int> block_size_;
    std::vector<double> q_;  // Q
    // The coupling blocks by columns, their non-zeros only: the model's
    // blocks are sparse (a rate depends on few species), and the solve
    // applies them at every corrector iteration.
    struct SparseColumns {
        std::vector<int> start;  // n + 1 offsets into row and value
        std::vector<int> row;
        std::vector<double> value;
        void assign(int rows, int columns, const double* dense);
        // y += factor * D x
        void multiply_add(double factor, const double* x, double* y) const;
    };
    SparseColumns d_v_;
    SparseColumns d_m_;
    // The factors of I - gamma J by columns, their non-zeros only: L below
    // the diagonal, U above it and its diagonal apart. A sparse J keeps its
    // factors sparse, and the phi and m blocks are solved with them at every
    // corrector iteration.
    SparseColumns lower_;
    SparseColumns upper_;
    std::vector<double> lu_diagonal_;
    // Overwrites b with (I - gamma J)^-1 b: dgesl's operations in its order,
    // the zeros of the factors passed over.
    void solve_mean_block(double* b) const;
    std::vector<double> q_t_;  // Q'
    std::vector<double> c_;    // n x n scratch: the right side, then X
    std::vector<double> t_;    // n x n scratch for the products with Q
    std::vector<double> wr_;   // eigenvalues of I/2 - gamma J
    std::vector<double> wi_;
    std::vector<double> work_;  // dgees work space
    std::vector<int> bwork_;

    // Overwrites the symmetric n x n matrix in c_ with the solution Y of
    // T Y + Y T' = C.
    void solve_transformed();
};

}  // namespace tovi
