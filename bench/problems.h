// The benchmark problems: each is a derivative function with the model
// contract (five addresses, as the compiled LNA models have), its initial
// state, parameters and output times.
#pragma once

#include <string>
#include <vector>

#include "solver/solver.h"

namespace bench {

struct Problem {
    std::string name;
    int neq;
    rhs_fn rhs;
    std::vector<double> par;
    double t0;
    std::vector<double> y0;
    // atol = atol_scale * rtol: the size below which a component counts as
    // zero, so one scalar atol suits the problem at every rtol.
    double atol_scale;
    std::vector<double> outputs;
    // true: each output interval is a fresh solver start from the state
    // reached, the way the package's integration wrapper is used for LNA
    // trajectories; false: one start and continuation to every output.
    bool restart_each_output;
    // The peer's method: BDF with Newton iteration (true) or Adams with
    // fixed-point iteration (false). lsoda chooses for itself.
    bool peer_bdf;
    // For the stiff test set: a scalar atol used at every rtol (0: the
    // atol_scale rule above), the floor of the mixed error in significant
    // digits (components below it count by their absolute error), and the
    // published final values at the last output.
    double atol_fixed = 0.0;
    double error_floor = 0.0;
    std::vector<double> published;
};

struct Tolerance {
    double rtol;
    double atol;
};

// Robertson's chemical kinetics, to t = 4e10 with outputs at 0.4*10^k.
Problem robertson();

// A two-body orbit of eccentricity 0.5 over three periods.
Problem kepler();

// LNA of Lotka-Volterra in molecule counts (prey birth, predation, predator
// death): 2 species, 7 equations.
Problem lna_lotka_volterra();

// LNA of an open Michaelis-Menten network (substrate inflow, reversible
// binding, catalysis, product decay): 4 species, 18 equations.
Problem lna_enzyme();

// The stiff test set: HIRES, POLLU, E5, the ring modulator and Van der Pol
// at eps = 1e-6, integrated by continuation to their published end points
// (the ring modulator and Van der Pol through intermediate outputs, so that
// no call needs more than the default step limit).
std::vector<Problem> stiff_test_set();

}  // namespace bench
