// The library's single exception type.
//
// Internal code reports every failure by throwing tovi::Error with the exact
// text the R user is to read. Only the exported boundaries (boundary.h) catch
// it; they release everything by unwinding and then end the R call. A
// failure that R reports as data of its own carries the facts beside the
// text: a rate law that is negative or not finite at a state (RateLawFault),
// which the boundary raises as a condition with those fields.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>

namespace tovi {

// A reaction whose rate was negative or not finite at a state the solver
// accepted: the reaction (0-based), the time of the state and the rate, and
// which of the states integrated together it was in (0 for a single one).
struct RateLawFault {
    int reaction = -1;
    double time = 0.0;
    double value = 0.0;
    int block = 0;
};

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, const RateLawFault& fault)
        : message_(std::move(message)), fault_(fault), has_fault_(true)
    {
    }
    const char* what() const noexcept override { return message_.c_str(); }
    // The rate law the failure is about, or null for any other failure.
    const RateLawFault* rate_law_fault() const noexcept { return has_fault_ ? &fault_ : nullptr; }

private:
    std::string message_;
    RateLawFault fault_;
    bool has_fault_ = false;
};

// Throws Error with a printf-style message of up to 511 characters.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void fail(const char* format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    throw Error(message);
}

// Thrown when R itself wanted to jump out of a call made on our behalf (an
// error or an interrupt inside the R API). The boundary lets every C++ frame
// unwind first and then lets R finish its jump. The token is R's opaque
// continuation object.
class RUnwind : public std::exception {
public:
    explicit RUnwind(void* token) : token_(token) {}
    const char* what() const noexcept override { return "R unwind"; }
    void* token() const { return token_; }

private:
    void* token_;
};

}  // namespace tovi
