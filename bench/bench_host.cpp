// The host layer of the benchmark: the solver's diagnostics go to standard
// output, and the end of a call ends the benchmark, since no R is there to
// catch it.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "support/host.h"

namespace tovi {

void console_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void host_warn_compiled(const char* text, std::size_t length)
{
    std::printf("Warning: %.*s\n", static_cast<int>(length), text);
}

void host_defer_warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::printf("Warning: ");
    std::vprintf(format, args);
    va_end(args);
}

void host_raise_warnings() {}

// The benchmark prints the solver's messages as they come; nothing gathers
// them into outcomes.
bool host_capturing() { return false; }

void host_end_call(const char* message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench: the solver ended the call: %s\n", message);
    std::exit(EXIT_FAILURE);
}

void host_end_call_rate_law(const char* message, const RateLawFault&)
{
    host_end_call(message);
}

void host_continue_unwind(void*)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench: unexpected R unwind outside R\n");
    std::exit(EXIT_FAILURE);
}

}  // namespace tovi
