// The host layer inside R: console output, R's warning routine for compiled
// code, and the end of an R call.

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include <R.h>
#include <Rinternals.h>

#include "error.h"
#include "host.h"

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

}  // namespace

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
    if (length > 0)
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

void host_continue_unwind(void* token)
{
    R_ContinueUnwind(static_cast<SEXP>(token));
}

}  // namespace tovi
