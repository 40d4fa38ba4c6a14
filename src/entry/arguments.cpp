/*
 * Turns the R arguments of an entry point into plain C++ values, or throws tovi::Error with a
 * message that starts with the entry point's name. Composite checks such as
 * check_observation_matrix and series_input_pieces are built from scalar and vector checks, which
 * rest on require_type, require_single and require_vector and report through fail. The order is
 * type, then length, then contents, because R's accessors raise an R error on a wrong type, and
 * that error would jump over C++ frames. Vector results point into R's own memory, so the R
 * objects must outlive them. The checker itself holds just the entry name, but lna_equations also
 * reserves the solver's work arrays.
 */
#include "entry/arguments.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#include "support/error.h"

namespace tovi {

namespace {

const char* type_description(SEXP value)
{
    switch (TYPEOF(value)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "a logical vector";
    // A factor is stored as integer codes, so TYPEOF alone would call it an integer vector; the
    // class tells the two apart in the message.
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
    // Both buffers are bounded: a detail beyond 399 characters is cut, and the entry name is then
    // put in front of what remains. The text is complete before the throw, with va_end already
    // called.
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
    // The match is exact and nothing is coerced, so an integer vector does not pass where doubles
    // are wanted. Callers rely on this check before they use INTEGER or REAL.
    if (TYPEOF(value) != static_cast<int>(type))
        fail("'%s' must be %s, not %s", name, expected, type_description(value));
}

int ArgumentChecker::integer_scalar(SEXP value, const char* name) const
{
    // A bare 3 typed in R is a double, so this common slip gets its own advice before the general
    // type check, which would otherwise answer first with a plainer message.
    if (TYPEOF(value) == REALSXP)
        fail("'%s' must be an integer, not a double vector (write 3L rather than 3, "
             "or use as.integer())",
             name);
    require_type(value, INTSXP, name, "an integer");
    require_single(value, name, "an integer");
    const int first = INTEGER(value)[0];
    // R stores an integer NA as the smallest int, so without this test it would pass on as a huge
    // negative number.
    if (first == NA_INTEGER)
        fail("'%s' must not be NA", name);
    return first;
}

double ArgumentChecker::real_value(SEXP value, const char* name) const
{
    // No look at the value itself: NaN, NA and infinities are returned as they are, and
    // real_scalar adds the NaN test on top.
    require_type(value, REALSXP, name, "a number (a double vector)");
    require_single(value, name, "a number");
    return REAL(value)[0];
}

double ArgumentChecker::real_scalar(SEXP value, const char* name) const
{
    const double first = real_value(value, name);
    // Infinities still pass here. Callers that need a bounded or finite number, such as tolerance
    // and positive_number, test for that themselves.
    if (std::isnan(first))
        fail("'%s' must not be NA or NaN", name);
    return first;
}

double ArgumentChecker::tolerance(SEXP value, const char* name) const
{
    const double tol = real_scalar(value, name);
    // A tolerance above 1 asks for no accuracy at all, and an infinite one
    // makes every error weight infinite.
    if (!(tol >= 0.0 && tol <= 1.0))
        fail("'%s' is %g; a solver tolerance must be a number between 0 and 1", name, tol);
    return tol;
}

void ArgumentChecker::require_single(SEXP value, const char* name, const char* expected) const
{
    const R_xlen_t length = XLENGTH(value);
    // Length 0 is caught first to get its own wording; the test below then only meets vectors of
    // two or more values.
    if (length == 0)
        fail("'%s' must be %s, not an empty vector", name, expected);
    if (length != 1)
        fail("'%s' must be a single value, not a vector of length %lld", name,
             static_cast<long long>(length));
}

void ArgumentChecker::require_vector(SEXP value, SEXPTYPE type, const char* name,
                                     const char* expected, R_xlen_t min_length,
                                     const char* what) const
{
    require_type(value, type, name, expected);
    const R_xlen_t length = XLENGTH(value);
    // The length is a minimum: a longer vector is accepted, and the caller reads no further than
    // the count it asked for. With 9 values and a minimum of 12 the message reads "has 9 values
    // but ... needs 12".
    if (length < min_length)
        fail("'%s' has %lld value%s but %s needs %lld", name, static_cast<long long>(length),
             plural(length), what, static_cast<long long>(min_length));
}

double* ArgumentChecker::real_vector(SEXP value, const char* name, R_xlen_t min_length,
                                     const char* what) const
{
    require_vector(value, REALSXP, name, "a double vector", min_length, what);
    // The pointer is writable and leads straight into the R vector, so writing through it would
    // change the caller's object. Whoever needs to modify the values must copy them first.
    return REAL(value);
}

int* ArgumentChecker::integer_vector(SEXP value, const char* name, R_xlen_t min_length,
                                     const char* what) const
{
    require_vector(value, INTSXP, name, "an integer vector", min_length, what);
    return INTEGER(value);
}

namespace {

// Whether the external pointer carries one of the classes R gives a native
// symbol's address. The class attribute is read directly: neither call can
// jump.
bool is_native_symbol(SEXP value, char* found, std::size_t found_size)
{
    SEXP classes = Rf_getAttrib(value, R_ClassSymbol);
    // Preset for the early return below, so that found holds readable text whenever the answer is
    // false. After a true answer its content means nothing.
    std::snprintf(found, found_size, "no class");
    if (TYPEOF(classes) != STRSXP || XLENGTH(classes) == 0)
        return false;
    for (R_xlen_t i = 0; i < XLENGTH(classes); ++i) {
        const char* name = CHAR(STRING_ELT(classes, i));
        if (std::strcmp(name, "NativeSymbol") == 0 ||
            std::strcmp(name, "RegisteredNativeSymbol") == 0)
            return true;
    }
    // Only the first class is named in the message, although the loop above accepted a match at
    // any position. snprintf cuts a long class name to the buffer.
    std::snprintf(found, found_size, "class \"%s\"", CHAR(STRING_ELT(classes, 0)));
    return false;
}

// Whether the address lies in this library (one of its own routines, such
// as lsoda_, handed over as if it were a model).
bool in_this_library(const void* address)
{
    Dl_info mine;
    Dl_info theirs;
    // lna_species_for serves as a known address inside this library. dladdr gives the load base of
    // the object that holds an address, and equal bases mean the same library. If either lookup
    // fails the answer is false, so model does not reject the pointer on this ground.
    if (dladdr(reinterpret_cast<void*>(&lna_species_for), &mine) == 0)
        return false;
    if (dladdr(address, &theirs) == 0)
        return false;
    return mine.dli_fbase == theirs.dli_fbase;
}

}  // namespace

deriv_fn ArgumentChecker::model(SEXP value, const char* name) const
{
    // The type comes first because R_ExternalPtrAddr is meant for external pointers alone. The
    // null, class and library tests then follow, each with its own message.
    if (TYPEOF(value) != EXTPTRSXP)
        fail("'%s' must be an external pointer to a compiled derivative function "
             "(getNativeSymbolInfo(...)$address), not %s",
             name, type_description(value));
    // A symbol address saved and restored keeps its class but comes back null.
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr)
        fail("'%s' is a null pointer (was the model's library unloaded, or the pointer "
             "saved and restored?)",
             name);
    char found[160];
    if (!is_native_symbol(value, found, sizeof found))
        fail("'%s' must be the address of a compiled derivative function, an external "
             "pointer of class \"NativeSymbol\" or \"RegisteredNativeSymbol\" "
             "(getNativeSymbolInfo(...)$address), not an external pointer with %s",
             name, found);
    if (in_this_library(address))
        fail("'%s' is the address of a routine of the tovi library itself, not of a "
             "compiled model",
             name);
    // R keeps native symbol addresses as data pointers; the model is a function.
    return reinterpret_cast<deriv_fn>(address);
}

lna_jacobian_fn ArgumentChecker::lna_jacobian(SEXP value, const char* name) const
{
    // NULL is a valid answer meaning that no analytic Jacobian was given, so callers must be ready
    // for a null function pointer.
    if (value == R_NilValue)
        return nullptr;
    // The check is that of any compiled model routine; the detour through
    // void* says that the change of function type is deliberate.
    void* address = reinterpret_cast<void*>(model(value, name));
    return reinterpret_cast<lna_jacobian_fn>(address);
}

int ArgumentChecker::lna_equations(long long n, const char* what) const
{
    // Beyond this many species not even the count of equations fits 64 bits
    // comfortably, and no machine holds their work.
    constexpr long long countable = 1000000000LL;
    // n(n+5) is even for any whole n, so the division is exact: 3 species give 3 * 8 / 2 = 12.
    // Above the bound the product is not formed; 10^18 stands in, which still fits 64 bits.
    const long long neq = n <= countable ? n * (n + 5) / 2 : countable * countable;
    const IntegrationWork need = integration_work(neq);
    if (!need.addressable) {
        const long long most = max_integration_neq();
        long long species = 1;
        // Finds the largest species count whose equations fit, by testing the next count each
        // time. With room for 20 equations, 2, 3 and 4 species need 7, 12 and 18 and fit, while 5
        // need 25, so the loop stops at 4.
        while ((species + 1) * (species + 6) / 2 <= most)
            ++species;
        // Formed in double because n may lie above the bound where the integer count was replaced;
        // the message then still shows the count that belongs to n.
        const double equations = static_cast<double>(n) * (static_cast<double>(n) + 5.0) / 2.0;
        fail("%s: %lld species need %.0f LNA equations and %s of solver work; the solver's "
             "work arrays hold at most %lld species (%s)",
             what, n, equations,
             describe_bytes(need.bytes).c_str(), species,
             describe_bytes(integration_work(species * (species + 5) / 2).bytes).c_str());
    }
    // The work arrays are reserved during the checks, so a failed allocation surfaces before any
    // computing starts. The error is thrown again through fail to gain the entry name, and its
    // text goes in as an argument so that a percent sign in it is not read as a format.
    try {
        reserve_integration_work(static_cast<int>(neq));
    } catch (const Error& error) {
        fail("%s", error.what());
    }
    return static_cast<int>(neq);
}

int* ArgumentChecker::orders(SEXP value, const char* name, R_xlen_t count, const char* what,
                             int system_size) const
{
    int* orders = integer_vector(value, name, count, what);
    // log(system_size) (1 - order) must give a finite, non-zero power of the
    // system size, and 1 - order must not overflow an int.
    long long reach = INT_MAX - 1;
    // exp(708) is about 3e307, just inside the double range, and exp(-708) is still above zero.
    // For system_size 1000 the logarithm is about 6.908, so reach is 102 and orders from -101 to
    // 103 pass. At size 1 the logarithm is 0 and would divide by zero, hence the condition; there
    // only the int limit applies.
    if (system_size > 1)
        reach = std::min(reach, static_cast<long long>(708.0 / std::log(system_size)));
    const long long lowest = 1 - reach;
    const long long highest = std::min<long long>(INT_MAX, 1 + reach);
    for (R_xlen_t i = 0; i < count; ++i) {
        // NA gets its own message, before the range test, which would otherwise print it as a
        // large negative order.
        if (orders[i] == NA_INTEGER)
            fail("'%s' must not contain NA (element %lld is)", name,
                 static_cast<long long>(i + 1));
        if (orders[i] < lowest || orders[i] > highest)
            fail("'%s' element %lld is %d, but with system_size %d the shift "
                 "system_size^(1 - order) is a finite number only for orders from %lld "
                 "to %lld",
                 name, static_cast<long long>(i + 1), orders[i], system_size,
                 lowest, highest);
    }
    return orders;
}

bool ArgumentChecker::logical_flag(SEXP value, const char* name) const
{
    // The order of the three conditions matters: LOGICAL is reached only for a logical vector of
    // length 1. NA has to be refused here because it is stored as a non-zero int and would come
    // out as TRUE.
    if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
        fail("'%s' must be TRUE or FALSE", name);
    return LOGICAL(value)[0] != 0;
}

double ArgumentChecker::positive_number(SEXP value, const char* name) const
{
    const double x = real_scalar(value, name);
    // real_scalar has already removed NaN but lets infinity through, so finiteness is tested as
    // well.
    if (!(x > 0.0) || !std::isfinite(x))
        fail("'%s' must be a finite number above 0, not %g", name, x);
    return x;
}

int ArgumentChecker::system_size(SEXP value, const char* name) const
{
    const int omega = integer_scalar(value, name);
    if (omega < 1)
        fail("'%s' must be at least 1, not %d", name, omega);
    return omega;
}

int ArgumentChecker::species_count(SEXP value, const char* name) const
{
    const int n = integer_scalar(value, name);
    if (n < 1 || n > most_species)
        fail("'%s' must be from 1 to %d species, not %d", name, most_species, n);
    return n;
}

int ArgumentChecker::stride(SEXP value, const char* name) const
{
    const int stride = integer_scalar(value, name);
    // The lower bound of 2 is what guarantees lna_state_length at least one species when it takes
    // 1 off for the time column.
    if (stride < 2)
        fail("'%s' must be at least 2 (a time and one species), not %d", name, stride);
    return stride;
}

int ArgumentChecker::lna_state_length(int neq, const char* name, int stride) const
{
    const int species = stride - 1;
    // The expected length is worked out from stride and then compared with neq: stride 4 means 3
    // species and 12 equations, so any other neq is refused. The work arrays are reserved on the
    // way, even when neq then turns out wrong.
    const int needed = lna_equations(species, "'stride'");
    if (neq != needed)
        fail("'%s' is %d but %d species (stride %d) need n(n+5)/2 = %d equations", name, neq,
             species, stride, needed);
    return neq;
}

void ArgumentChecker::finite_values(const double* x, R_xlen_t length, const char* name,
                                    bool allow_nan) const
{
    for (R_xlen_t i = 0; i < length; ++i) {
        // allow_nan excuses NaN, and with it R's NA, which is a NaN for doubles. Infinities fail
        // either way. The reported position counts from 1, as R does.
        if (std::isfinite(x[i]) || (allow_nan && std::isnan(x[i])))
            continue;
        fail("'%s' has %s value at position %lld", name,
             std::isnan(x[i]) ? "a missing" : "an infinite", static_cast<long long>(i + 1));
    }
}

const double* ArgumentChecker::sized_reals(SEXP value, const char* name, double length,
                                           const char* what) const
{
    if (TYPEOF(value) != REALSXP)
        fail("'%s' must be a double vector", name);
    // Compared as doubles, so a required length formed from large dimensions cannot wrap round to
    // a small integer that happens to match. The length must be equal, unlike the minimum in
    // real_vector.
    if (static_cast<double>(XLENGTH(value)) != length)
        fail("'%s' has %lld values but %s needs %.0f", name,
             static_cast<long long>(XLENGTH(value)), what, length);
    return REAL(value);
}

const double* ArgumentChecker::exact_reals(SEXP value, const char* name, R_xlen_t length,
                                           const char* what, bool allow_nan, int rows,
                                           int cols) const
{
    const double* x = sized_reals(value, name, static_cast<double>(length), what);
    if (rows >= 0) {
        SEXP dims = Rf_getAttrib(value, R_DimSymbol);
        // A plain vector without dimensions passes on its length alone. Dimensions that are
        // present must agree, which catches a transposed matrix: 2 x 3 and 3 x 2 both hold 6
        // values.
        if (dims != R_NilValue &&
            (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 || INTEGER(dims)[0] != rows ||
             INTEGER(dims)[1] != cols))
            fail("'%s' must be a %d x %d matrix", name, rows, cols);
    }
    finite_values(x, length, name, allow_nan);
    return x;
}

ObservationMatrix check_observation_matrix(const ArgumentChecker& check, SEXP neq,
                                           SEXP data, SEXP nrows, SEXP stride)
{
    ObservationMatrix matrix{};
    const int neq_value = check.integer_scalar(neq, "neq");
    matrix.nrows = check.integer_scalar(nrows, "nrows");
    if (matrix.nrows < 0)
        check.fail("'nrows' must be at least 0, not %d", matrix.nrows);
    matrix.stride = check.stride(stride, "stride");
    matrix.neq = check.lna_state_length(neq_value, "neq", matrix.stride);
    // One factor is widened before the multiplication, since 50000 rows of 50000 values already
    // exceed an int. With nrows 0 the product is 0 and an empty double vector is enough.
    const R_xlen_t cells = static_cast<R_xlen_t>(matrix.nrows) * matrix.stride;
    matrix.data = check.real_vector(data, "data", cells, "nrows x stride");
    return matrix;
}

// Both sets of guards are reset together, so that counts left by an earlier call do not carry
// over. runmodel does this ahead of its argument checks.
void begin_entry_call()
{
    reset_repeat_guards();
    reset_integration_guards();
}

int lna_species_for(int neq)
{
    if (neq < 3)
        return -1;
    // The state length grows with n, so the search can stop once it passes neq. The lengths run 3,
    // 7, 12, 18: neq 12 gives 3 species, while neq 10 is skipped over and gives -1.
    for (int n = 1; lna_neq(n) <= neq; ++n) {
        if (lna_neq(n) == neq)
            return n;
    }
    return -1;
}

namespace {

// Expects pieces.nbreaks to be set already, as it fixes the length of start. The event fields of
// pieces are assigned only after all the tests, and they point into the R vectors.
void check_state_events(const ArgumentChecker& check, InputPieces& pieces, SEXP events,
                        int nspecies)
{
    if (TYPEOF(events) != VECSXP || XLENGTH(events) != 4)
        check.fail("'events' must be NULL or a list of start, species, action and value");
    SEXP start = VECTOR_ELT(events, 0);
    SEXP species = VECTOR_ELT(events, 1);
    SEXP action = VECTOR_ELT(events, 2);
    SEXP value = VECTOR_ELT(events, 3);
    if (TYPEOF(start) != INTSXP || XLENGTH(start) != pieces.nbreaks + 1)
        check.fail("'events$start' must be an integer vector of %d offsets, one more than the "
                   "breaks",
                   pieces.nbreaks + 1);
    const int* first = INTEGER(start);
    // The last offset is the total number of events. With 2 breaks and start 0, 1, 3 there are 3
    // events, the first range holding event 0 and the second events 1 and 2. A negative total
    // matches no vector length and is refused below.
    const R_xlen_t count = first[pieces.nbreaks];
    if (TYPEOF(species) != INTSXP || TYPEOF(action) != INTSXP || TYPEOF(value) != REALSXP ||
        XLENGTH(species) != count || XLENGTH(action) != count || XLENGTH(value) != count)
        check.fail("'events' must hold %lld species (integer), actions (integer) and values "
                   "(double)",
                   static_cast<long long>(count));
    if (first[0] != 0)
        check.fail("'events$start' must begin at 0");
    // Beginning at 0 and never decreasing, with the last offset equal to the vectors' length,
    // keeps each range inside the vectors. Equal neighbours are allowed and mean an empty range.
    // The message says b + 2 because the later offset is at fault and R counts from 1.
    for (int b = 0; b < pieces.nbreaks; ++b) {
        if (first[b + 1] < first[b])
            check.fail("'events$start' must not decrease (element %d)", b + 2);
    }
    const int* who = INTEGER(species);
    const int* what = INTEGER(action);
    const double* v = REAL(value);
    for (R_xlen_t e = 0; e < count; ++e) {
        if (who[e] < 0 || who[e] >= nspecies)
            check.fail("'events$species' element %lld is %d, not a species index in [0, %d)",
                       static_cast<long long>(e + 1), who[e], nspecies);
        const bool known = what[e] == static_cast<int>(StateEvent::add) ||
                           what[e] == static_cast<int>(StateEvent::set) ||
                           what[e] == static_cast<int>(StateEvent::thin);
        if (!known)
            check.fail("'events$action' element %lld is %d, not 0 (add), 1 (set) or 2 (thin)",
                       static_cast<long long>(e + 1), what[e]);
        // What is allowed depends on the action: thin takes a fraction above 0 and up to 1, set
        // takes 0 or more, and add takes any finite number, negative ones included.
        const bool fits = std::isfinite(v[e]) &&
                          (what[e] != static_cast<int>(StateEvent::thin) ||
                           (v[e] > 0.0 && v[e] <= 1.0)) &&
                          (what[e] != static_cast<int>(StateEvent::set) || v[e] >= 0.0);
        if (!fits)
            check.fail("'events$value' element %lld is %g, which its action does not take",
                       static_cast<long long>(e + 1), v[e]);
    }
    pieces.event_start = first;
    pieces.event_species = who;
    pieces.event_action = what;
    pieces.event_value = v;
}

}  // namespace

InputPieces ArgumentChecker::input_pieces(SEXP breaks, SEXP numbers, SEXP events,
                                          int nspecies) const
{
    const ArgumentChecker& check = *this;
    InputPieces pieces;
    const double* b = check.real_vector(breaks, "breaks", 0, "");
    const R_xlen_t nbreaks = XLENGTH(breaks);
    // Without numbers or events there is nothing to apply, so the default pieces are returned; the
    // values in breaks have not been looked at by then.
    if (XLENGTH(numbers) == 0 && events == R_NilValue)
        return pieces;
    // n breaks separate n + 1 pieces, so 2 breaks with 6 numbers give 3 pieces of width 2, and 7
    // numbers are refused. The upper bound on nbreaks also keeps its later conversion to int
    // exact.
    if (nbreaks > 100000000 || XLENGTH(numbers) % (nbreaks + 1) != 0)
        check.fail("'numbers' must hold the same count of numbers for each of the %lld pieces",
                   static_cast<long long>(nbreaks + 1));
    // Empty numbers can reach this point when there are events. The pointer is then null and the
    // width 0, and the finiteness loop below does not run.
    const double* v = XLENGTH(numbers) > 0 ? check.real_vector(numbers, "numbers", 0, "")
                                           : nullptr;
    for (R_xlen_t i = 0; i < nbreaks; ++i) {
        // Written as a negated greater-than, so equal breaks fail as well as falling ones. The
        // first break has no predecessor and is only tested for being finite.
        if (!std::isfinite(b[i]) || (i > 0 && !(b[i] > b[i - 1])))
            check.fail("'breaks' must be finite and increasing (element %lld is %g)",
                       static_cast<long long>(i + 1), b[i]);
    }
    for (R_xlen_t i = 0; i < XLENGTH(numbers); ++i) {
        if (!std::isfinite(v[i]))
            check.fail("'numbers' must be finite (element %lld is %g)",
                       static_cast<long long>(i + 1), v[i]);
    }
    pieces.nbreaks = static_cast<int>(nbreaks);
    pieces.breaks = b;
    pieces.width = static_cast<int>(XLENGTH(numbers) / (nbreaks + 1));
    pieces.numbers = v;
    // Must come after nbreaks is stored, because the events' offsets are checked against it.
    if (events != R_NilValue)
        check_state_events(check, pieces, events, nspecies);
    return pieces;
}

std::vector<InputPieces> ArgumentChecker::series_input_pieces(SEXP inputs, R_xlen_t count,
                                                              int nspecies) const
{
    std::vector<InputPieces> pieces;
    // The empty vector stands for no inputs at all, so callers must test for it before they index
    // by series.
    if (inputs == R_NilValue)
        return pieces;
    if (TYPEOF(inputs) != VECSXP || XLENGTH(inputs) != count)
        fail("'inputs' must be NULL or a list of %lld pieces, one per series",
             static_cast<long long>(count));
    for (R_xlen_t s = 0; s < count; ++s) {
        SEXP one = VECTOR_ELT(inputs, s);
        if (TYPEOF(one) != VECSXP || (XLENGTH(one) != 2 && XLENGTH(one) != 3))
            fail("'inputs' element %lld must be a list of its breaks and numbers, and maybe "
                 "its events",
                 static_cast<long long>(s + 1));
        pieces.push_back(input_pieces(VECTOR_ELT(one, 0), VECTOR_ELT(one, 1),
                                      XLENGTH(one) == 3 ? VECTOR_ELT(one, 2) : R_NilValue,
                                      nspecies));
        // Each series is compared with the first, which is enough to make all widths equal. The
        // first one is compared with itself and passes.
        if (pieces.back().width != pieces.front().width)
            fail("'inputs' element %lld has %d numbers a piece, but element 1 has %d",
                 static_cast<long long>(s + 1), pieces.back().width, pieces.front().width);
    }
    return pieces;
}

}  // namespace tovi
