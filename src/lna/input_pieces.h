// The inputs of a model over time, as the library reads them: cut at their
// breakpoints into pieces within which every input is affine in the time.
//
// The R layer turns an input table (rows of times and values) into pieces:
// breaks holds the nbreaks breakpoints in ascending order, and piece p
// covers [breaks[p - 1], breaks[p]) (piece 0 everything before the first
// break, the last piece everything from the last one on). Each piece has
// width numbers, three per input: the value at the piece's start, the
// slope (zero for a piecewise-constant input) and the start itself. The
// generated model reads them after the parameters in its par array, as
// u = value + slope (t - start), so that an integration that writes a
// piece's numbers there before it runs through the piece gives the model
// its inputs at every t without a table look-up in the right-hand side.
//
// An integration over [t, tout] runs piece by piece (advance_through_pieces)
// and so stops and starts again at every break: the solver never steps
// across a jump of a piecewise-constant input or a kink of an
// interpolated one. Views only: the numbers are the caller's.
#pragma once

#include <algorithm>

namespace tovi {

struct InputPieces {
    int nbreaks = 0;
    const double* breaks = nullptr;
    int width = 0;
    const double* numbers = nullptr;  // (nbreaks + 1) x width, piece after piece

    bool empty() const { return width == 0; }

    // The piece that holds t: the number of breaks at or before t.
    int piece_at(double t) const
    {
        return static_cast<int>(std::upper_bound(breaks, breaks + nbreaks, t) - breaks);
    }

    // Writes the numbers of piece p to slots (width values).
    void write(int p, double* slots) const
    {
        std::copy(numbers + static_cast<long long>(p) * width,
                  numbers + static_cast<long long>(p + 1) * width, slots);
    }
};

// Runs advance(from, to) over [t, tout] cut at the breaks of inputs, the
// numbers of each piece written to slots before it is run. Without inputs
// it is the one call advance(t, tout), so that a model without inputs
// integrates exactly as before.
template <class Advance>
void advance_through_pieces(const InputPieces* inputs, double* slots, double t, double tout,
                            Advance&& advance)
{
    if (inputs == nullptr || inputs->empty()) {
        advance(t, tout);
        return;
    }
    int piece = inputs->piece_at(t);
    for (;;) {
        inputs->write(piece, slots);
        const double end =
            piece < inputs->nbreaks ? std::min(inputs->breaks[piece], tout) : tout;
        if (end > t || end == tout)
            advance(t, end);
        if (!(end < tout))
            return;
        t = end;
        ++piece;
    }
}

}  // namespace tovi
