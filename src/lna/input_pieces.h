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
//
// A break may also carry events on the state (a dose, a medium change, a
// dilution): they act at the break's time on the state the integration
// reached there, before it goes on. An interval [t, tout] takes the events
// of the breaks in [t, tout): those at its start act before it runs, those
// at its end belong to the next interval, so that an observation at an
// event's time sees the state just before the event.
#pragma once

#include <algorithm>
#include <utility>

namespace tovi {

struct InputPieces {
    int nbreaks = 0;
    const double* breaks = nullptr;
    int width = 0;
    const double* numbers = nullptr;  // (nbreaks + 1) x width, piece after piece
    // The events of break b are those in [event_start[b], event_start[b + 1])
    // of the three arrays below (event_start has nbreaks + 1 entries); all
    // null when no break carries any. Species are 0-based indices of the
    // state, the actions the codes of StateEvent.
    const int* event_start = nullptr;
    const int* event_species = nullptr;
    const int* event_action = nullptr;
    const double* event_value = nullptr;

    bool empty() const { return width == 0 && event_start == nullptr; }
    bool has_events() const { return event_start != nullptr; }
    bool has_events_at(int b) const
    {
        return event_start != nullptr && event_start[b + 1] > event_start[b];
    }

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

// What an event does to its species (the codes the R layer writes).
enum class StateEvent : int {
    add = 0,
    set = 1,
    thin = 2
};

// Runs advance(from, to) over [t, tout] cut at the breaks of inputs, the
// numbers of each piece written to slots before it is run, and
// apply_events(b) at each break b in [t, tout) that carries events, after
// the integration has reached it. Without inputs or events it is the one
// call advance(t, tout), so that such a model integrates exactly as before.
template <class Advance, class ApplyEvents>
void advance_through_pieces(const InputPieces* inputs, double* slots, double t, double tout,
                            Advance&& advance, ApplyEvents&& apply_events)
{
    if (inputs == nullptr || inputs->empty()) {
        advance(t, tout);
        return;
    }
    int piece = inputs->piece_at(t);
    if (piece > 0 && inputs->breaks[piece - 1] == t && inputs->has_events_at(piece - 1))
        apply_events(piece - 1);
    for (;;) {
        inputs->write(piece, slots);
        const double end =
            piece < inputs->nbreaks ? std::min(inputs->breaks[piece], tout) : tout;
        if (end > t || end == tout)
            advance(t, end);
        if (!(end < tout))
            return;
        t = end;
        if (inputs->has_events_at(piece))
            apply_events(piece);
        ++piece;
    }
}

// The same for a caller whose state no event may touch (pieces without
// events).
template <class Advance>
void advance_through_pieces(const InputPieces* inputs, double* slots, double t, double tout,
                            Advance&& advance)
{
    advance_through_pieces(inputs, slots, t, tout, std::forward<Advance>(advance), [](int) {});
}

}  // namespace tovi
