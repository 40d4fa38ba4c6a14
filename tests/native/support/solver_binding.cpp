/*
 * Chooses once per process, from an environment variable, whether the solver tests run on the
 * process-wide blocks or on one private record. The accessors, the reset and both lsoda wrappers
 * branch on that choice, so tests need not know it. On a private record, a test environment also
 * checks that the process-wide blocks stay untouched.
 */
#include "solver_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/boundary.h"

namespace tovi::test {

namespace {

bool read_binding()
{
    // An unset variable means the process-wide blocks, so a suite started by hand needs no setup.
    const char* value = std::getenv("TOVI_TEST_SOLVER_STATE");
    if (value == nullptr || std::strcmp(value, "global") == 0)
        return false;
    if (std::strcmp(value, "record") == 0)
        return true;
    // A misspelt value must not quietly run the global binding twice.
    std::fprintf(stderr, "TOVI_TEST_SOLVER_STATE must be 'global' or 'record', not '%s'\n",
                 value);
    std::exit(2);
}

// Must stay above environment_added: initialisation within a file follows definition order, and
// that initialiser reads this value.
const bool private_record = read_binding();
SolverRecord record;

constexpr unsigned char poison = 0xA5;

template <typename Block>
void fill_poison(Block& block)
{
    std::memset(static_cast<void*>(&block), poison, sizeof block);
}

// Compares the whole block bytewise, padding included, so a single byte that differs from the
// pattern is enough to fail.
template <typename Block>
bool still_poisoned(const Block& block)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&block);
    for (std::size_t k = 0; k < sizeof block; ++k)
        if (bytes[k] != poison)
            return false;
    return true;
}

// On a private record: the process-wide blocks are poisoned before the
// first test and checked after the last.
class UntouchedGlobals : public ::testing::Environment {
public:
    void SetUp() override
    {
        fill_poison(ls0001_);
        fill_poison(lsa001_);
        fill_poison(eh0001_);
    }
    void TearDown() override
    {
        // EXPECT rather than ASSERT, so that one changed block does not hide the others.
        EXPECT_TRUE(still_poisoned(ls0001_)) << "ls0001_ changed on a private record";
        EXPECT_TRUE(still_poisoned(lsa001_)) << "lsa001_ changed on a private record";
        EXPECT_TRUE(still_poisoned(eh0001_)) << "eh0001_ changed on a private record";
    }
};

// Registers during static initialisation, before the tests run; on the process-wide blocks the &&
// stops before anything is created. GoogleTest takes ownership of the environment.
[[maybe_unused]] const bool environment_added =
    private_record && ::testing::AddGlobalTestEnvironment(new UntouchedGlobals) != nullptr;

}  // namespace

SolverState solver_state()
{
    return private_record ? record.state() : global_solver_state();
}

ls0001_block& solver_ls() { return *solver_state().ls; }
lsa001_block& solver_lsa() { return *solver_state().lsa; }
eh0001_block& solver_settings() { return *solver_state().settings; }

void fresh_solver_state()
{
    if (private_record) {
        // Returns before the process-wide blocks are assigned, since resetting them here would
        // wipe the poison and fail the final check.
        record = SolverRecord{};
        return;
    }
    ls0001_ = ls0001_block{};
    lsa001_ = lsa001_block{};
    // The settings start from non-zero values, so an empty initialiser as for the other two blocks
    // would not do.
    eh0001_ = eh0001_block{1, 6};
}

void report_messages()
{
    if (private_record)
        report_solver_messages(record.messages);
}

void internal_lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol,
                    double* rtol, double* atol, int* itask, int* istate, int* iopt,
                    double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt,
                    double* fparam)
{
    if (!private_record) {
        tovi::lsoda(f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt, rwork, lrw,
                    iwork, liw, jac, jt, fparam);
        return;
    }
    // The record collects its messages instead of printing them, so reporting passes them on even
    // when lsoda ends by throwing.
    reporting([&] {
        tovi::lsoda(record.state(), f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt,
                    rwork, lrw, iwork, liw, jac, jt, fparam);
    });
}

void exported_lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol,
                    double* rtol, double* atol, int* itask, int* istate, int* iopt,
                    double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt,
                    double* fparam)
{
    if (!private_record) {
        lsoda_(f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt, rwork, lrw, iwork,
               liw, jac, jt, fparam);
        return;
    }
    // The reporting inside internal_lsoda runs within the guard, so messages are out before the
    // guard sees an exception.
    tovi::guard([&] {
        internal_lsoda(f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt, rwork, lrw,
                       iwork, liw, jac, jt, fparam);
    });
}

}  // namespace tovi::test
