// Reaction networks of mass-action kinetics with at most bimolecular
// reactions, as test models of the LNA integrations: the LNA derivative of
// lna.h and the Jacobian blocks of lna_integration.h, written by hand from
// the network. The network is handed to both functions as their parameter
// array, so any network runs through the solver's plain function pointers.
//
// For the propensities a_r(phi) and the stoichiometry S:
//   phi' = S a,   J = S da/dphi,   D = S diag(a) S',
//   V' = J V + V J' + D,   m' = J m,
// and by phi_c: d_v = dV'/dphi_c = dJ/dphi_c V + V dJ/dphi_c' + dD/dphi_c,
// d_m = dJ/dphi_c m, where only the bimolecular reactions make J depend on
// phi. Everything is walked sparsely, as a generated model would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "lna/lna.h"
#include "lna/lna_integration.h"

namespace tovi::test {

struct Reaction {
    int first = -1;  // reactant species, -1 for none; first == second: 2 X
    int second = -1;
    double rate = 0.0;
    std::vector<std::pair<int, double>> change;  // species and its net change
};

struct Network {
    int n = 0;
    std::vector<Reaction> reactions;

    double* par() const { return reinterpret_cast<double*>(const_cast<Network*>(this)); }
};

inline const Network& network_of(const double* par)
{
    return *reinterpret_cast<const Network*>(par);
}

// The propensity of r at phi and its non-zero first and second derivatives.
struct Propensity {
    double value = 0.0;
    int grad_count = 0;
    int grad_index[2] = {0, 0};
    double grad[2] = {0.0, 0.0};
    int hess_count = 0;  // entries (p, c) of d^2 a / dphi_p dphi_c
    int hess_p[2] = {0, 0};
    int hess_c[2] = {0, 0};
    double hess[2] = {0.0, 0.0};
};

inline Propensity propensity(const Reaction& r, const double* phi)
{
    Propensity a;
    if (r.first < 0) {
        a.value = r.rate;
    } else if (r.second < 0) {
        a.value = r.rate * phi[r.first];
        a.grad_count = 1;
        a.grad_index[0] = r.first;
        a.grad[0] = r.rate;
    } else if (r.first == r.second) {
        const int s = r.first;
        a.value = r.rate * phi[s] * phi[s];
        a.grad_count = 1;
        a.grad_index[0] = s;
        a.grad[0] = 2.0 * r.rate * phi[s];
        a.hess_count = 1;
        a.hess_p[0] = s;
        a.hess_c[0] = s;
        a.hess[0] = 2.0 * r.rate;
    } else {
        const int u = r.first;
        const int v = r.second;
        a.value = r.rate * phi[u] * phi[v];
        a.grad_count = 2;
        a.grad_index[0] = u;
        a.grad[0] = r.rate * phi[v];
        a.grad_index[1] = v;
        a.grad[1] = r.rate * phi[u];
        a.hess_count = 2;
        a.hess_p[0] = u;
        a.hess_c[0] = v;
        a.hess[0] = r.rate;
        a.hess_p[1] = v;
        a.hess_c[1] = u;
        a.hess[1] = r.rate;
    }
    return a;
}

// J = S da/dphi into jac (n x n by columns, zeroed here).
inline void network_jacobian(const Network& net, const double* phi, double* jac)
{
    const int n = net.n;
    std::fill(jac, jac + static_cast<std::size_t>(n) * n, 0.0);
    for (const Reaction& r : net.reactions) {
        const Propensity a = propensity(r, phi);
        for (int g = 0; g < a.grad_count; ++g)
            for (const auto& [i, s] : r.change)
                jac[i + static_cast<std::size_t>(a.grad_index[g]) * n] += s * a.grad[g];
    }
}

// The LNA derivative (deriv_fn): par is the Network.
inline void network_deriv(int* neq, double*, double* y, double* ydot, double* par)
{
    const Network& net = network_of(par);
    const int n = net.n;
    const std::size_t nn = static_cast<std::size_t>(n);
    thread_local std::vector<double> jac, v, jv;
    jac.resize(nn * nn);
    v.resize(nn * nn);
    jv.assign(nn * nn, 0.0);
    const double* phi = y;
    const double* m = y + tovi::lna_mean_index(*neq, n);
    double* dm = ydot + tovi::lna_mean_index(*neq, n);

    std::fill(ydot, ydot + *neq, 0.0);
    for (const Reaction& r : net.reactions) {
        const Propensity a = propensity(r, phi);
        for (const auto& [i, s] : r.change) {
            ydot[i] += s * a.value;
            // D = sum_r a_r S_r S_r', its triangle.
            for (const auto& [k, sk] : r.change)
                if (i <= k) ydot[tovi::lna_cov_index(n, i, k)] += s * sk * a.value;
        }
    }
    network_jacobian(net, phi, jac.data());
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            v[a + b * nn] = v[b + a * nn] = y[tovi::lna_cov_index(n, a, b)];
    // JV, over the non-zeros of J.
    for (int c = 0; c < n; ++c)
        for (int i = 0; i < n; ++i) {
            const double jic = jac[i + c * nn];
            if (jic == 0.0) continue;
            for (int l = 0; l < n; ++l) jv[i + l * nn] += jic * v[c + l * nn];
        }
    for (int k = 0; k < n; ++k)
        for (int l = k; l < n; ++l)
            ydot[tovi::lna_cov_index(n, k, l)] += jv[k + l * nn] + jv[l + k * nn];
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int c = 0; c < n; ++c) sum += jac[i + c * nn] * m[c];
        dm[i] = sum;
    }
}

// The Jacobian blocks (lna_jacobian_fn) into the zeroed arrays.
inline void network_lna_jacobian(int* neq, double*, double* y, double* par, double* j,
                                 double* d_v, double* d_m)
{
    const Network& net = network_of(par);
    const int n = net.n;
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t nv = nn * (nn + 1) / 2;
    const double* phi = y;
    const double* m = y + tovi::lna_mean_index(*neq, n);
    const auto cov = [&](int a, int b) {
        return a <= b ? y[tovi::lna_cov_index(n, a, b)] : y[tovi::lna_cov_index(n, b, a)];
    };
    const auto row = [&](int a, int b) {
        return static_cast<std::size_t>(tovi::lna_cov_index(n, a, b) - n);
    };

    for (const Reaction& r : net.reactions) {
        const Propensity a = propensity(r, phi);
        for (int g = 0; g < a.grad_count; ++g) {
            const std::size_t c = static_cast<std::size_t>(a.grad_index[g]);
            for (const auto& [i, s] : r.change) {
                j[i + c * nn] += s * a.grad[g];
                for (const auto& [k, sk] : r.change)
                    if (i <= k) d_v[row(i, k) + c * nv] += s * sk * a.grad[g];
            }
        }
        // dJ(i, p)/dphi_c = s_i h(p, c): into d_m, and into d_v through
        // (dJ V + V dJ')(k, l) for the rows with k = i or l = i.
        for (int e = 0; e < a.hess_count; ++e) {
            const int p = a.hess_p[e];
            const std::size_t c = static_cast<std::size_t>(a.hess_c[e]);
            for (const auto& [i, s] : r.change) {
                const double dj = s * a.hess[e];
                d_m[i + c * nn] += dj * m[p];
                for (int l = 0; l < n; ++l) {
                    if (i <= l) d_v[row(i, l) + c * nv] += dj * cov(p, l);
                    if (l <= i) d_v[row(l, i) + c * nv] += dj * cov(p, l);
                }
            }
        }
    }
}

inline tovi::LnaSystem lna_system(const Network& net)
{
    return {network_deriv, network_lna_jacobian, net.n};
}

// ---- The networks ---------------------------------------------------------------

// Prey X1 and predator X2: X1 -> 2 X1 (c1), X1 + X2 -> 2 X2 (c2), X2 -> 0
// (c3), the reactions of tests/testthat/models/lotka_volterra.c.
inline Network lotka_volterra(double c1, double c2, double c3)
{
    Network net;
    net.n = 2;
    net.reactions = {{0, -1, c1, {{0, 1.0}}},
                     {0, 1, c2, {{0, -1.0}, {1, 1.0}}},
                     {1, -1, c3, {{1, -1.0}}}};
    return net;
}

// 0 -> A, A -> B, B -> C, C -> 0 and A + C -> C with the rates k1..k5, the
// reactions of tests/testthat/models/feedback_chain.c.
inline Network feedback_chain(const double* k)
{
    Network net;
    net.n = 3;
    net.reactions = {{-1, -1, k[0], {{0, 1.0}}},
                     {0, -1, k[1], {{0, -1.0}, {1, 1.0}}},
                     {1, -1, k[2], {{1, -1.0}, {2, 1.0}}},
                     {2, -1, k[3], {{2, -1.0}}},
                     {0, 2, k[4], {{0, -1.0}}}};
    return net;
}

// A stiff chain of n >= 3 species: 0 -> X1, X_i -> X_{i+1} with rates
// spread evenly on the log scale from slow to fast over the given number of
// decades, X_i -> 0 at a slow rate, and X1 + X2 -> X3, which makes J depend
// on phi.
inline Network stiff_chain(int n, double decades = 4.0)
{
    Network net;
    net.n = n;
    net.reactions.push_back({-1, -1, 20.0, {{0, 1.0}}});
    for (int i = 0; i + 1 < n; ++i) {
        const double rate = 0.5 * std::pow(10.0, decades * i / (n - 2 > 0 ? n - 2 : 1));
        net.reactions.push_back({i, -1, rate, {{i, -1.0}, {i + 1, 1.0}}});
    }
    for (int i = 0; i < n; ++i)
        net.reactions.push_back({i, -1, 0.05 + 0.01 * i, {{i, -1.0}}});
    net.reactions.push_back({0, 1, 0.02, {{0, -1.0}, {1, -1.0}, {2, 1.0}}});
    return net;
}

// Every species converts into every other, at rates spread over four
// decades, with inflow, degradation and one bimolecular reaction: J is
// dense, as in a strongly coupled network, and so are the LU factors of the
// dense path's Newton matrix.
inline Network all_to_all(int n)
{
    Network net;
    net.n = n;
    net.reactions.push_back({-1, -1, 20.0, {{0, 1.0}}});
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (i == j) continue;
            const double u = ((i * 7 + j * 13) % 29) / 28.0;
            net.reactions.push_back({i, -1, 0.5 * std::pow(10.0, 4.0 * u), {{i, -1.0}, {j, 1.0}}});
        }
        net.reactions.push_back({i, -1, 0.1, {{i, -1.0}}});
    }
    net.reactions.push_back({0, 1, 0.02, {{0, -1.0}, {1, -1.0}, {2, 1.0}}});
    return net;
}

// 2 X -> 3 X at rate k: phi' = k phi^2 blows up at t = 1/(k phi(0)).
inline Network blow_up(double k)
{
    Network net;
    net.n = 1;
    net.reactions = {{0, 0, k, {{0, 1.0}}}};
    return net;
}

// A start state: phi from the given values, V and m small and non-zero
// (V positive definite), so that every block of the Jacobian takes part.
inline std::vector<double> lna_start(const std::vector<double>& phi)
{
    const int n = static_cast<int>(phi.size());
    std::vector<double> y(static_cast<std::size_t>(tovi::lna_neq(n)), 0.0);
    for (int i = 0; i < n; ++i) {
        y[i] = phi[i];
        for (int k = i; k < n; ++k)
            y[tovi::lna_cov_index(n, i, k)] = (i == k ? 0.5 + 0.1 * i : 0.05 / (1 + k - i));
        y[tovi::lna_mean_index(tovi::lna_neq(n), n) + i] = 0.1 * ((i % 3) - 1);
    }
    return y;
}

// The full LNA Jacobian (neq x neq by columns) assembled from the blocks,
// the V block entry by entry as the Lyapunov operator on the triangle.
inline std::vector<double> full_lna_jacobian(int n, const double* j, const double* d_v,
                                             const double* d_m)
{
    const int neq = tovi::lna_neq(n);
    const std::size_t ld = static_cast<std::size_t>(neq);
    const int nv = n * (n + 1) / 2;
    const int m0 = tovi::lna_mean_index(neq, n);
    std::vector<double> full(ld * ld, 0.0);
    const auto at = [&](int r, int c) -> double& { return full[r + c * ld]; };
    const auto jac = [&](int r, int c) { return j[r + static_cast<std::size_t>(c) * n]; };
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            at(r, c) = jac(r, c);
            at(m0 + r, m0 + c) = jac(r, c);
            at(m0 + r, c) = d_m[r + static_cast<std::size_t>(c) * n];
        }
        for (int r = 0; r < nv; ++r) at(n + r, c) = d_v[r + static_cast<std::size_t>(c) * nv];
    }
    // Column (a, b) stands for V(a, b) and V(b, a): row (k, l) of
    // J E + E J' for the symmetric unit matrix E of the pair.
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            for (int k = 0; k < n; ++k)
                for (int l = k; l < n; ++l) {
                    double value = 0.0;
                    for (int q = 0; q < n; ++q) {
                        const double e_ql = (q == a && l == b) || (q == b && l == a) ? 1.0 : 0.0;
                        const double e_kq = (k == a && q == b) || (k == b && q == a) ? 1.0 : 0.0;
                        value += jac(k, q) * e_ql + e_kq * jac(l, q);
                    }
                    at(tovi::lna_cov_index(n, k, l), tovi::lna_cov_index(n, a, b)) = value;
                }
    return full;
}

}  // namespace tovi::test
