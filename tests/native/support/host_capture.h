// The host layer of the native test build: console output and warnings are
// captured for inspection, and the end of a call becomes a C++ exception.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tovi::test {

// Thrown where the package would end the R call with an R error.
class CallEnded : public std::runtime_error {
public:
    explicit CallEnded(const std::string& message) : std::runtime_error(message) {}
};

// Everything written to the console since the last reset.
const std::string& console_text();

// The console text split into lines (without their newlines).
std::vector<std::string> console_lines();

// Texts handed to R's warning routine for compiled code since the last reset.
const std::vector<std::string>& compiled_warnings();

// R warnings recorded with host_defer_warning and not yet raised by a
// boundary, and those a boundary has raised, since the last reset.
const std::vector<std::string>& deferred_r_warnings();
const std::vector<std::string>& r_warnings();

void reset_capture();

// When set to k > 0, the k-th following interrupt check reports an interrupt
// (throws CallEnded("interrupted")); 0 means never.
extern int interrupt_after;

}  // namespace tovi::test
