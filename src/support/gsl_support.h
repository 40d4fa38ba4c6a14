// GSL objects as RAII handles, and GSL's error handler for the length of one call.
//
// GSL's default error handler aborts the process. Every exported function
// that reaches GSL holds a GslErrorScope: while it lives, a GSL error is
// recorded instead, the GSL routine returns its status, and the caller turns
// that status into a tovi::Error (check_gsl). The previous handler is put back
// when the scope ends, on every path.
#pragma once

#include <cstdio>
#include <memory>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_permutation.h>
#include <gsl/gsl_vector.h>

#include "support/error.h"

namespace tovi {

struct GslVectorFree {
    void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};
struct GslMatrixFree {
    void operator()(gsl_matrix* m) const { gsl_matrix_free(m); }
};
struct GslPermutationFree {
    void operator()(gsl_permutation* p) const { gsl_permutation_free(p); }
};

using GslVector = std::unique_ptr<gsl_vector, GslVectorFree>;
using GslMatrix = std::unique_ptr<gsl_matrix, GslMatrixFree>;
using GslPermutation = std::unique_ptr<gsl_permutation, GslPermutationFree>;

namespace gsl_detail {

// The reason of the last GSL error seen inside a scope ("" when none).
inline char last_error[256] = "";

inline void record_error(const char* reason, const char* file, int line, int gsl_errno)
{
    std::snprintf(last_error, sizeof last_error, "%s (GSL error %d at %s:%d)", reason,
                  gsl_errno, file, line);
}

}  // namespace gsl_detail

class GslErrorScope {
public:
    GslErrorScope() : previous_(gsl_set_error_handler(&gsl_detail::record_error))
    {
        gsl_detail::last_error[0] = '\0';
    }
    ~GslErrorScope() { gsl_set_error_handler(previous_); }
    GslErrorScope(const GslErrorScope&) = delete;
    GslErrorScope& operator=(const GslErrorScope&) = delete;

private:
    gsl_error_handler_t* previous_;
};

// Throws tovi::Error naming the operation and GSL's reason when status is not
// GSL_SUCCESS.
inline void check_gsl(int status, const char* operation)
{
    if (status == GSL_SUCCESS)
        return;
    char message[512];
    std::snprintf(message, sizeof message, "%s failed: %s", operation,
                  gsl_detail::last_error[0] != '\0' ? gsl_detail::last_error
                                                    : gsl_strerror(status));
    throw Error(message);
}

// Allocation that throws tovi::Error instead of returning null (GSL reports
// a failed allocation through the handler and returns null).
inline GslVector make_vector(size_t n)
{
    gsl_vector* v = gsl_vector_alloc(n);
    if (v == nullptr)
        throw Error("tovi: cannot allocate a GSL vector");
    return GslVector(v);
}

inline GslVector make_vector_zero(size_t n)
{
    gsl_vector* v = gsl_vector_calloc(n);
    if (v == nullptr)
        throw Error("tovi: cannot allocate a GSL vector");
    return GslVector(v);
}

inline GslMatrix make_matrix(size_t rows, size_t cols)
{
    gsl_matrix* m = gsl_matrix_alloc(rows, cols);
    if (m == nullptr)
        throw Error("tovi: cannot allocate a GSL matrix");
    return GslMatrix(m);
}

inline GslPermutation make_permutation(size_t n)
{
    gsl_permutation* p = gsl_permutation_alloc(n);
    if (p == nullptr)
        throw Error("tovi: cannot allocate a GSL permutation");
    return GslPermutation(p);
}

}  // namespace tovi
