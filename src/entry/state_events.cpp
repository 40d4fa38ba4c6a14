// The events of one break applied to an LNA state from R, for the
// trajectories the R layer integrates piece by piece (lna_trajectory(),
// the fit's predictions): the same map as the library's integrations
// apply (src/lna/state_events.h).
//
//   .Call(C_tovi_apply_state_events, y, pieces, break_index, scale)
//
// y is an LNA state (phi, the covariance's upper triangle row by row, m) of
// n species, pieces the schedule as list(breaks, numbers, events), events
// being list(start, species, action, value) as input_pieces.h reads them,
// break_index the 1-based break whose events act, and scale the scale of
// the state (the system size, or 1 for counts). Returns the mapped state.

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "lna/state_events.h"
#include "support/boundary.h"

extern "C" SEXP tovi_apply_state_events(SEXP y, SEXP pieces_list, SEXP break_index,
                                        SEXP scale)
{
    const tovi::ArgumentChecker check("tovi_apply_state_events");
    tovi::InputPieces pieces;
    int n = 0;
    int b = 0;
    double s = 1.0;
    tovi::guard([&] {
        check.real_vector(y, "y", 3, "an LNA state");
        n = tovi::lna_species_for(static_cast<int>(XLENGTH(y)));
        if (n < 1)
            check.fail("'y' has %lld values, not the n(n + 5)/2 of an LNA state",
                       static_cast<long long>(XLENGTH(y)));
        if (TYPEOF(pieces_list) != VECSXP || XLENGTH(pieces_list) != 3)
            check.fail("'pieces' must be a list of breaks, numbers and events");
        pieces = check.input_pieces(VECTOR_ELT(pieces_list, 0), VECTOR_ELT(pieces_list, 1),
                                    VECTOR_ELT(pieces_list, 2), n);
        if (!pieces.has_events())
            check.fail("'pieces' carries no events");
        b = check.integer_scalar(break_index, "break_index");
        if (b < 1 || b > pieces.nbreaks)
            check.fail("'break_index' must be between 1 and %d, not %d", pieces.nbreaks, b);
        s = check.real_scalar(scale, "scale");
        if (!(s > 0.0 && s < R_PosInf))
            check.fail("'scale' must be a positive number, not %g", s);
    });
    SEXP out = PROTECT(Rf_duplicate(y));
    tovi::apply_state_events(pieces, b - 1, REAL(out), n, s, true);
    UNPROTECT(1);
    return out;
}
