// The host layer inside R: console output, R's warning routine for compiled
// code, and the end of an R call.

#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "support/error.h"
#include "support/host.h"

// R's warning routine for compiled code. It is a Fortran routine, so the
// length of the text travels as a hidden trailing argument.
extern "C" void rwarn_(const char* message, std::size_t length);

namespace tovi {

namespace {

// The continuation object R_UnwindProtect needs, made once and kept.
SEXP unwind_token()
{
    static SEXP token = [] {
        SEXP made = R_MakeUnwindCont();
        R_PreserveObject(made);
        return made;
    }();
    return token;
}

struct RCall {
    void (*function)(void*);
    void* data;
};

SEXP run_r_call(void* call)
{
    RCall* r_call = static_cast<RCall*>(call);
    r_call->function(r_call->data);
    return R_NilValue;
}

void jump_back(void* jump_buffer, Rboolean jumping)
{
    if (jumping)
        std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

// Runs function(data), which may call R API functions that jump (an error,
// a warning turned into an error, an interrupt). If R jumps, control comes
// back here and the jump becomes a tovi::RUnwind, so every C++ frame is
// unwound before the boundary lets R finish the jump. Only plain C frames lie
// between setjmp and the longjmp.
void call_r_protected(void (*function)(void*), void* data)
{
    std::jmp_buf jump_buffer;
    SEXP token = unwind_token();
    if (setjmp(jump_buffer) != 0)
        throw RUnwind(token);
    RCall call{function, data};
    R_UnwindProtect(run_r_call, &call, jump_back, &jump_buffer, token);
}

struct CompiledWarning {
    const char* text;
    std::size_t length;
};

void issue_compiled_warning(void* data)
{
    CompiledWarning* warning = static_cast<CompiledWarning*>(data);
    rwarn_(warning->text, warning->length);
}

void check_interrupt(void*)
{
    R_CheckUserInterrupt();
}

void print_text(void* text)
{
    Rprintf("%s", static_cast<const char*>(text));
}

// Warnings recorded during a call, waiting for the boundary. Fixed buffers,
// so that raising them leaves nothing to destroy if R's warning jumps; R
// itself keeps no more than 50 warnings of a call.
constexpr int max_deferred_warnings = 50;
char deferred_warnings[max_deferred_warnings][512];
int deferred_count = 0;

// Capture mode: the lines recorded since they were last taken, and the text
// of a line not yet ended by a newline. Kept in static storage, so that
// handing them to R leaves no C++ object to destroy should R jump. A long
// fit prints a line per iteration, so only the first and the last
// max_captured / 2 lines are kept (a failure is told at the end) and the
// ones between are counted.
constexpr std::size_t max_captured = 5000;
bool capturing = false;
std::vector<std::string> captured;      // the first lines
std::deque<std::string> captured_tail;  // the last lines, once the first are full
std::string partial_line;
double dropped_lines = 0;

void capture_line(const std::string& line)
{
    if (captured.size() < max_captured / 2) {
        captured.push_back(line);
        return;
    }
    captured_tail.push_back(line);
    if (captured_tail.size() > max_captured / 2) {
        captured_tail.pop_front();
        dropped_lines += 1;
    }
}

void capture_text(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            capture_line(partial_line);
            partial_line.clear();
        } else {
            partial_line.push_back(*c);
        }
    }
}

}  // namespace

bool host_set_capture(bool on)
{
    const bool previous = capturing;
    capturing = on;
    return previous;
}

bool host_capturing() { return capturing; }

void host_note(const char* format, ...)
{
    if (!capturing)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    capture_line(std::string("note: ") + text);
}

void host_defer_warning(const char* format, ...)
{
    if (deferred_count == max_deferred_warnings)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(deferred_warnings[deferred_count], sizeof deferred_warnings[0], format, args);
    va_end(args);
    ++deferred_count;
}

void host_raise_warnings()
{
    // Forgotten before they are raised: with options(warn = 2) the first one
    // ends the call, and the rest must not surface in a later one.
    const int count = deferred_count;
    deferred_count = 0;
    for (int i = 0; i < count; ++i)
        Rf_warning("%s", deferred_warnings[i]);
}

void host_check_interrupt()
{
    call_r_protected(check_interrupt, nullptr);
}

void host_poll_interrupt()
{
    using clock = std::chrono::steady_clock;
    static clock::time_point last_check;
    constexpr std::chrono::milliseconds interval(5);
    const clock::time_point now = clock::now();
    if (now - last_check < interval)
        return;
    last_check = now;
    host_check_interrupt();
}

void console_printf(const char* format, ...)
{
    // R's printing checks for an interrupt every hundred calls, and an
    // interrupt jumps; so the text is formatted here and handed to R under
    // protection like any other R call that may jump.
    char buffer[1024];
    std::string long_text;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    char* text = buffer;
    if (length >= static_cast<int>(sizeof buffer)) {
        long_text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&long_text[0], long_text.size(), format, again);
        text = &long_text[0];
    }
    va_end(again);
    if (length <= 0)
        return;
    if (capturing)
        capture_text(text);
    else
        call_r_protected(print_text, text);
}

void host_warn_compiled(const char* text, std::size_t length)
{
    // With options(warn = 2) the warning becomes an R error, so it is raised
    // under protection like any other R call that may jump.
    CompiledWarning warning{text, length};
    call_r_protected(issue_compiled_warning, &warning);
}

void host_end_call(const char* message)
{
    Rf_error("%s", message);
}

void host_end_call_rate_law(const char* message, const RateLawFault& fault)
{
    // Evaluated as stop(condition): R's own error path, with the condition
    // for the R layer's handlers (R/rate-laws.R).
    const char* names[] = {"message", "call", "reaction", "time", "value", ""};
    SEXP condition = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
    SET_VECTOR_ELT(condition, 2, Rf_ScalarInteger(fault.reaction + 1));
    SET_VECTOR_ELT(condition, 3, Rf_ScalarReal(fault.time));
    SET_VECTOR_ELT(condition, 4, Rf_ScalarReal(fault.value));
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(classes, 0, Rf_mkChar("tovi_rate_law_fault"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
    Rf_classgets(condition, classes);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(3);
    // stop() does not return.
    Rf_error("%s", message);
}

void host_continue_unwind(void* token)
{
    R_ContinueUnwind(static_cast<SEXP>(token));
}

}  // namespace tovi

// The .Call entry points of capture mode (registered in init.cpp).
//
//   .Call(C_tovi_set_capture, TRUE)   turns it on and returns the previous state
//   .Call(C_tovi_take_captured)       the recorded lines, which are then forgotten
//
// The lines are a character vector, a line still open at the end included;
// attribute "dropped" counts the lines left out between the first and the
// last 2500.
extern "C" SEXP tovi_set_capture(SEXP on)
{
    if (TYPEOF(on) != LGLSXP || XLENGTH(on) != 1 || LOGICAL(on)[0] == NA_LOGICAL)
        Rf_error("tovi_set_capture: 'on' must be TRUE or FALSE");
    return Rf_ScalarLogical(tovi::host_set_capture(LOGICAL(on)[0] != 0) ? TRUE : FALSE);
}

extern "C" SEXP tovi_take_captured()
{
    using namespace tovi;
    const bool open_line = !partial_line.empty();
    const std::size_t kept = captured.size() + captured_tail.size();
    const R_xlen_t count = static_cast<R_xlen_t>(kept) + (open_line ? 1 : 0);
    SEXP lines = PROTECT(Rf_allocVector(STRSXP, count));
    R_xlen_t k = 0;
    for (const std::string& line : captured)
        SET_STRING_ELT(lines, k++, Rf_mkChar(line.c_str()));
    for (const std::string& line : captured_tail)
        SET_STRING_ELT(lines, k++, Rf_mkChar(line.c_str()));
    if (open_line)
        SET_STRING_ELT(lines, k, Rf_mkChar(partial_line.c_str()));
    Rf_setAttrib(lines, Rf_install("dropped"), Rf_ScalarReal(dropped_lines));
    captured.clear();
    captured_tail.clear();
    partial_line.clear();
    dropped_lines = 0;
    UNPROTECT(1);
    return lines;
}
