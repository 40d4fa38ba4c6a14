// The one error path of every exported function.
//
// An R error is a longjmp, and a longjmp over a C++ frame skips its
// destructors. So the body of every exported function runs inside guard():
// a tovi::Error (or any other C++ exception) is caught, the catch block is
// left so that every destructor has run, and only then is the R call ended.
//
//     extern "C" void dgefa_(double* a, int* lda, int* n, int* ipvt, int* info)
//     {
//         tovi::guard([&] { *info = tovi::dgefa(a, *lda, *n, ipvt); });
//     }
//
// Internal code never calls an exported function; it calls the internal one,
// so an exception travels straight to the outermost boundary.
//
// A tovi::Error that carries a RateLawFault ends the call with an R
// condition that holds the fault's facts (host_end_call_rate_law), for the
// R layer to word as the error of the reaction.
//
// guard(body, after) runs after() once the body's frames have unwound, on
// every path, before the call ends: the place for R calls that must happen
// however the body ends (PutRNGstate after a simulation). after() may jump.
#pragma once

#include <cstdio>
#include <new>
#include <utility>

#include "support/error.h"
#include "support/host.h"

namespace tovi {

template <typename Body, typename After>
void guard(Body&& body, After&& after)
{
    char message[1024];
    message[0] = '\0';
    void* unwind_token = nullptr;
    bool failed = false;
    RateLawFault fault;
    bool rate_law = false;
    try {
        body();
    } catch (const RUnwind& jump) {
        unwind_token = jump.token();
    } catch (const Error& error) {
        std::snprintf(message, sizeof message, "%s", error.what());
        failed = true;
        if (error.rate_law_fault() != nullptr) {
            fault = *error.rate_law_fault();
            rate_law = true;
        }
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "tovi: out of memory");
        failed = true;
    } catch (const std::exception& error) {
        std::snprintf(message, sizeof message, "tovi: internal error: %s", error.what());
        failed = true;
    } catch (...) {
        std::snprintf(message, sizeof message, "tovi: unknown internal error");
        failed = true;
    }
    after();
    // Warnings recorded before an error or an interrupt are still R's to show.
    host_raise_warnings();
    if (unwind_token != nullptr)
        host_continue_unwind(unwind_token);
    if (failed && rate_law)
        host_end_call_rate_law(message, fault);
    if (failed)
        host_end_call(message);
}

template <typename Body>
void guard(Body&& body)
{
    guard(std::forward<Body>(body), [] {});
}

}  // namespace tovi
