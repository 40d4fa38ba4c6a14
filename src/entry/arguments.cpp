#include "arguments.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "error.h"

namespace tovi {

namespace {

const char* type_description(SEXP value)
{
    switch (TYPEOF(value)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "a logical vector";
    case INTSXP: return Rf_inherits(value, "factor") ? "a factor" : "an integer vector";
    case REALSXP: return "a double vector";
    case CPLXSXP: return "a complex vector";
    case STRSXP: return "a character vector";
    case VECSXP: return "a list";
    case EXTPTRSXP: return "an external pointer";
    case CLOSXP:
    case BUILTINSXP:
    case SPECIALSXP: return "a function";
    default: return "an object of another type";
    }
}

const char* plural(R_xlen_t count) { return count == 1 ? "" : "s"; }

}  // namespace

void ArgumentChecker::fail(const char* format, ...) const
{
    char detail[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    char message[512];
    std::snprintf(message, sizeof message, "%s: %s", entry_, detail);
    throw Error(message);
}

void ArgumentChecker::require_type(SEXP value, SEXPTYPE type, const char* name,
                                   const char* expected) const
{
    if (TYPEOF(value) != static_cast<int>(type))
        fail("'%s' must be %s, not %s", name, expected, type_description(value));
}

int ArgumentChecker::integer_scalar(SEXP value, const char* name) const
{
    if (TYPEOF(value) == REALSXP)
        fail("'%s' must be an integer, not a double vector (write 3L rather than 3, "
             "or use as.integer())", name);
    require_type(value, INTSXP, name, "an integer");
    if (XLENGTH(value) < 1)
        fail("'%s' must be an integer, not an empty vector", name);
    const int first = INTEGER(value)[0];
    if (first == NA_INTEGER)
        fail("'%s' must not be NA", name);
    return first;
}

double ArgumentChecker::real_scalar(SEXP value, const char* name) const
{
    require_type(value, REALSXP, name, "a number (a double vector)");
    if (XLENGTH(value) < 1)
        fail("'%s' must be a number, not an empty vector", name);
    const double first = REAL(value)[0];
    if (std::isnan(first))
        fail("'%s' must not be NA or NaN", name);
    return first;
}

double* ArgumentChecker::real_vector(SEXP value, const char* name, R_xlen_t min_length,
                                     const char* what) const
{
    require_type(value, REALSXP, name, "a double vector");
    const R_xlen_t length = XLENGTH(value);
    if (length < min_length)
        fail("'%s' has %lld value%s but %s needs %lld", name, static_cast<long long>(length),
             plural(length), what, static_cast<long long>(min_length));
    return REAL(value);
}

int* ArgumentChecker::integer_vector(SEXP value, const char* name, R_xlen_t min_length,
                                     const char* what) const
{
    require_type(value, INTSXP, name, "an integer vector");
    const R_xlen_t length = XLENGTH(value);
    if (length < min_length)
        fail("'%s' has %lld value%s but %s needs %lld", name, static_cast<long long>(length),
             plural(length), what, static_cast<long long>(min_length));
    return INTEGER(value);
}

deriv_fn ArgumentChecker::model(SEXP value, const char* name) const
{
    if (TYPEOF(value) != EXTPTRSXP)
        fail("'%s' must be an external pointer to a compiled derivative function "
             "(getNativeSymbolInfo(...)$address), not %s", name, type_description(value));
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr)
        fail("'%s' is a null pointer (was the model's library unloaded, or the pointer "
             "saved and restored?)", name);
    // R keeps native symbol addresses as data pointers; the model is a function.
    return reinterpret_cast<deriv_fn>(address);
}

void check_system_size(const ArgumentChecker& check, SEXP system_size, model_context& record)
{
    record.system_size = check.integer_scalar(system_size, "system_size");
    if (record.system_size < 1)
        check.fail("'system_size' must be at least 1, not %d", record.system_size);
}

void check_observations(const ArgumentChecker& check, SEXP neq, SEXP data, SEXP nrows,
                        SEXP stride, model_context& record)
{
    record.neq = check.integer_scalar(neq, "neq");
    record.nrows = check.integer_scalar(nrows, "nrows");
    if (record.nrows < 0)
        check.fail("'nrows' must be at least 0, not %d", record.nrows);
    record.stride = check.integer_scalar(stride, "stride");
    if (record.stride < 2)
        check.fail("'stride' must be at least 2 (a time and one species), not %d",
                   record.stride);
    if (record.stride > 1001)
        check.fail("'stride' is %d; at most 1000 species are supported", record.stride);
    const int species = record.stride - 1;
    if (record.neq != lna_neq(species))
        check.fail("'neq' is %d but %d species (stride %d) need n(n+5)/2 = %d equations",
                   record.neq, species, record.stride, lna_neq(species));
    const R_xlen_t cells = static_cast<R_xlen_t>(record.nrows) * record.stride;
    record.data = check.real_vector(data, "data", cells, "nrows x stride");
}

int lna_species_for(int neq)
{
    if (neq < 3)
        return -1;
    for (int n = 1; lna_neq(n) <= neq; ++n) {
        if (lna_neq(n) == neq)
            return n;
    }
    return -1;
}

}  // namespace tovi
