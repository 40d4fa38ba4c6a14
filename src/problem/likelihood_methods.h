// The likelihood method codes, which the R layer's problems and the native
// contracts share, and the line the contracts announce each one with.
#pragma once

namespace tovi {

enum : int {
    method_molecules = 0,       // restarting, molecule counts
    method_concentrations = 1,  // restarting, concentrations
    method_by_interval = 3,     // non-restarting, evaluated interval by interval
    method_non_restarting = 4,  // non-restarting
};

// The console line (with its newline) that announces a method code. Code 3
// is announced like an unknown code but still evaluated.
inline const char* method_announcement(int method)
{
    switch (method) {
    case method_molecules:
        return "Restarting Method - Molecules\n";
    case method_concentrations:
        return "Restarting Method - Concentrations\n";
    case method_non_restarting:
        return "Non-Restarting Method\n";
    default:
        return "Please specify a valid method\n";
    }
}

}  // namespace tovi
