// What the fitting loops share: RAII handles for GSL's minimisers, the
// parking of exceptions thrown while GSL is calling an objective, and the
// objectives in the forms GSL calls.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>

#include <gsl/gsl_multimin.h>

#include "contracts/model_context.h"
#include "support/error.h"
#include "support/host.h"

namespace tovi {

struct FminimizerFree {
    void operator()(gsl_multimin_fminimizer* s) const { gsl_multimin_fminimizer_free(s); }
};
struct FdfminimizerFree {
    void operator()(gsl_multimin_fdfminimizer* s) const { gsl_multimin_fdfminimizer_free(s); }
};

using Fminimizer = std::unique_ptr<gsl_multimin_fminimizer, FminimizerFree>;
using Fdfminimizer = std::unique_ptr<gsl_multimin_fdfminimizer, FdfminimizerFree>;

inline Fminimizer make_fminimizer(const gsl_multimin_fminimizer_type* type, std::size_t n)
{
    gsl_multimin_fminimizer* s = gsl_multimin_fminimizer_alloc(type, n);
    if (s == nullptr)
        throw Error("tovi: cannot allocate a GSL minimiser");
    return Fminimizer(s);
}

inline Fdfminimizer make_fdfminimizer(const gsl_multimin_fdfminimizer_type* type,
                                      std::size_t n)
{
    gsl_multimin_fdfminimizer* s = gsl_multimin_fdfminimizer_alloc(type, n);
    if (s == nullptr)
        throw Error("tovi: cannot allocate a GSL minimiser");
    return Fdfminimizer(s);
}

// GSL calls the objectives from its own C frames, which no exception may
// cross. Every loop that hands an objective to GSL holds a ParkedError: the
// adaptors below catch whatever the objective throws, park it in the
// innermost ParkedError and return NaN, and the loop calls rethrow() as soon
// as the GSL routine returns. Once something is parked the adaptors return
// at once, so the likelihood is not evaluated again (nor its NaN report
// printed twice) while GSL finishes its call. Scopes nest: numgrad, run by
// the BFGS minimiser through an adaptor, holds its own for
// gsl_deriv_central.
class ParkedError {
public:
    ParkedError() : outer_(current_) { current_ = this; }
    ~ParkedError() { current_ = outer_; }
    ParkedError(const ParkedError&) = delete;
    ParkedError& operator=(const ParkedError&) = delete;

    void rethrow()
    {
        if (error_) {
            std::exception_ptr error = error_;
            error_ = nullptr;
            std::rethrow_exception(error);
        }
    }

    static bool pending() { return current_ != nullptr && current_->error_ != nullptr; }

    // Called from inside a catch block of an adaptor.
    static void park() noexcept
    {
        // An adaptor outside every scope is a bug of the library's own; there
        // is nowhere to put the exception and no way to unwind through GSL.
        if (current_ == nullptr)
            std::terminate();
        current_->error_ = std::current_exception();
    }

private:
    std::exception_ptr error_;
    ParkedError* outer_;
    static inline ParkedError* current_ = nullptr;
};

// Iterates the simplex s, set up beside parked, until its size passes
// gsl_multimin_test_size against tol (true) or an iteration fails or the
// cap is reached (false). After each iteration k that ends with the simplex
// of size `size`, report(k, size, converged) prints what the routine's
// contract prints. The cap is unsigned: a negative maxiter never ends the
// loop.
template <class Report>
bool iterate_simplex(gsl_multimin_fminimizer* s, ParkedError& parked, double tol, unsigned cap,
                     Report report)
{
    for (unsigned k = 1;; ++k) {
        host_check_interrupt();
        int status = gsl_multimin_fminimizer_iterate(s);
        parked.rethrow();
        if (status != GSL_SUCCESS)
            return false;

        const double size = gsl_multimin_fminimizer_size(s);
        status = gsl_multimin_test_size(size, tol);
        report(k, size, status == GSL_SUCCESS);
        if (status == GSL_SUCCESS)
            return true;
        if (status != GSL_CONTINUE || k >= cap)
            return false;
    }
}

// The objectives as GSL calls them, params being the record's address. They
// never throw: see ParkedError.
double my_f_gsl(const gsl_vector* x, void* params) noexcept;
void numgrad_gsl(const gsl_vector* x, void* params, gsl_vector* g) noexcept;
void my_fdf_gsl(const gsl_vector* x, void* params, double* f, gsl_vector* g) noexcept;
double mlik_gsl(double v, void* params) noexcept;
double proflik_f_gsl(const gsl_vector* x, void* params) noexcept;
double proflik2_f_gsl(const gsl_vector* x, void* params) noexcept;

// Checks shared by the loops, each throwing tovi::Error with a message that
// starts with the routine's name.

// npar at least `least`, and logpar (and steps, when with_steps) of npar
// entries.
void require_fit_vectors(const model_context* record, const char* routine, int least,
                         bool with_steps);

// tol at least 0 (GSL refuses a negative tolerance; a NaN one could never be
// met).
void require_tolerance(const model_context* record, const char* routine, const char* what);

}  // namespace tovi
