// The library's single exception type.
//
// Internal code reports every failure by throwing tovi::Error with the exact
// text the R user is to read. Only the exported boundaries (boundary.h) catch
// it; they release everything by unwinding and then end the R call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>

namespace tovi {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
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
