// Two doubles in one vector register, for the solver's element loops.
//
// The vector extension of GCC and Clang, which both compilers lower to
// scalar code on targets without such registers. Every operation on a Pair
// acts on its two elements one by one, with the same IEEE rounding as the
// scalar operation, so a loop rewritten with pairs computes the same values
// as the loop element by element. memcpy does the unaligned loads and
// stores (the rows of a column-major array are aligned to 8 bytes only).
#pragma once

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// For the compile-time recursions that unroll the solver's short loops:
// each level must be inlined into the one above it, or the values the loop
// keeps in registers go through memory at every call. The compilers'
// inlining limits would otherwise stop part of the way down.
#define TOVI_UNROLLED inline __attribute__((always_inline))

namespace tovi {

typedef double Pair __attribute__((vector_size(16)));
// The bits of a Pair, and the masks that its comparisons give (all ones
// where the comparison holds).
typedef long long PairBits __attribute__((vector_size(16)));

inline Pair load_pair(const double* p)
{
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// A pair read element by element, for a vector that was just written one
// element at a time (by a derivative function): a load that spans two
// stores waits for both to reach the cache, where loads of one element
// each are served from the stores directly.
inline Pair load_pair_by_elements(const double* p) { return Pair{p[0], p[1]}; }

inline Pair broadcast(double x) { return Pair{x, x}; }

// |x| element by element: the sign bit cleared, as fabs does.
inline Pair abs_pair(Pair x)
{
    const PairBits magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(x) & magnitude);
}

// term where term > largest holds, else largest, element by element: a
// running maximum that passes over NaN terms, as `term > max ? term : max`
// does.
inline Pair keep_larger(Pair term, Pair largest)
{
#if defined(__SSE2__)
    // maxpd is that operation exactly (it returns its second operand unless
    // the first is larger), in one instruction on the loop-carried chain.
    return _mm_max_pd(term, largest);
#else
    const PairBits larger = term > largest;
    return reinterpret_cast<Pair>((reinterpret_cast<PairBits>(term) & larger) |
                                  (reinterpret_cast<PairBits>(largest) & ~larger));
#endif
}

}  // namespace tovi
