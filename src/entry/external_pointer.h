// An object of the library that R holds through an external pointer: a
// likelihood problem, a filter problem. The pointer carries a tag of its
// kind and a finaliser that deletes the object when R collects the pointer
// (or at the end of the session); a pointer saved and restored, or sent to
// another process, comes back with a null address and must be made again.
#pragma once

#include <memory>
#include <utility>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "support/boundary.h"

namespace tovi {

template <typename T>
class OwnedPointer {
public:
    // tag names the kind (a symbol of R's); made_by says in an error what
    // makes one ("a likelihood problem made by tovi_problem_new").
    OwnedPointer(const char* tag, const char* made_by) : tag_(Rf_install(tag)), made_by_(made_by)
    {
    }

    // The pointer to the object that build() returns (a std::unique_ptr<T>):
    // the pointer and its finaliser exist before build() runs, so that the
    // object is freed however the call ends after it is made. build() runs
    // inside the error boundary. kept is an R value the object reads in
    // place (its data): the pointer protects it for as long as it lives.
    template <typename Build>
    SEXP make(Build&& build, SEXP kept = R_NilValue) const
    {
        SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, tag_, kept));
        R_RegisterCFinalizerEx(pointer, &OwnedPointer::finalise, TRUE);
        guard([&] {
            std::unique_ptr<T> object = std::forward<Build>(build)();
            R_SetExternalPtrAddr(pointer, object.release());
        });
        UNPROTECT(1);
        return pointer;
    }

    // Whether value is a pointer of this kind.
    bool holds(SEXP value) const
    {
        return TYPEOF(value) == EXTPTRSXP && R_ExternalPtrTag(value) == tag_;
    }

    // Whether value is a live pointer of this kind.
    bool ready(SEXP value) const { return holds(value) && R_ExternalPtrAddr(value) != nullptr; }

    // The object of the argument 'problem', checked.
    T& checked(const ArgumentChecker& check, SEXP value) const
    {
        if (!holds(value))
            check.fail("'problem' must be %s", made_by_);
        T* object = static_cast<T*>(R_ExternalPtrAddr(value));
        if (object == nullptr)
            check.fail("'problem' is a null pointer (a problem saved and restored, or sent to "
                       "another process, must be made again)");
        return *object;
    }

private:
    static void finalise(SEXP pointer)
    {
        delete static_cast<T*>(R_ExternalPtrAddr(pointer));
        R_ClearExternalPtr(pointer);
    }

    SEXP tag_;
    const char* made_by_;
};

}  // namespace tovi
