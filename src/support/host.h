// The host layer: the only place where the library talks to R.
//
// The package links the R implementation (src/entry/host_r.cpp); the native
// test build links a capturing implementation instead, so the numerical core
// never includes an R header and its console output and call endings can be
// inspected by GoogleTest.
#pragma once

#include <cstddef>

namespace tovi {

struct RateLawFault;  // error.h

// Writes text to the R console (Rprintf), printf-style. R's printing may
// notice a pending interrupt; this then throws tovi::RUnwind, as
// host_check_interrupt does.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands a blank-padded text of the given length to R's warning routine for
// compiled code (rwarn_).
void host_warn_compiled(const char* text, std::size_t length);

// Gives R the chance to notice a user interrupt (Ctrl-C). When one is
// pending, throws tovi::RUnwind: the boundary unwinds every C++ frame and
// then lets R carry out the interrupt as usual. Long loops call this between
// iterations, never from inside a callback of another library.
void host_check_interrupt();

// host_check_interrupt at most once every few milliseconds: cheap enough to
// call once per observation interval or per objective evaluation, so that
// long computations react to Ctrl-C within a fraction of a second without
// paying for R's check on every short piece of work.
void host_poll_interrupt();

// Capture mode. While it is on, console_printf records every line it would
// print (the method announcements, the solver's messages, the NaN report,
// the optimiser's progress) instead of printing it, and host_note records
// its lines as well; the R layer takes them and decides what the user sees.
// host_set_capture returns the previous state.
bool host_set_capture(bool on);
bool host_capturing();

// A diagnostic line for the capture, printf-style, recorded as "note: ..."
// only while capture mode is on (and dropped otherwise, so that the console
// output of a direct call stays what its contract says). The library uses it
// to say why a result is undefined, e.g. which covariance was singular.
void host_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Records a warning for R, printf-style. R's warning may itself jump (with
// options(warn = 2) it is an error), so it is not raised here: the boundary
// raises every recorded warning once the call's C++ frames have unwound.
void host_defer_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Raises the recorded warnings as R warnings, oldest first, and forgets
// them. Called only by the boundaries, after every C++ frame of the call has
// been unwound.
void host_raise_warnings();

// Ends the current R call with an R error carrying the message. Called only
// by the boundaries, after every C++ frame of the call has been unwound.
[[noreturn]] void host_end_call(const char* message);

// The same for the failure of a rate law: the R error is a condition of
// class "tovi_rate_law_fault" with the message and the fields `reaction`
// (1-based), `time` and `value`.
[[noreturn]] void host_end_call_rate_law(const char* message, const RateLawFault& fault);

// Lets R continue a jump that was interrupted by RUnwind (see error.h).
[[noreturn]] void host_continue_unwind(void* token);

}  // namespace tovi
