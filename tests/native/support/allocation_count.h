// Counts the calls of operator new of the whole process while an
// AllocationCount is alive (one at a time), so that a test can show that a
// stretch of code allocates nothing. Linked only into the suites that use
// it: it replaces the global operator new and delete.
#pragma once

namespace tovi::test {

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // The calls since construction.
    long allocations() const;
};

}  // namespace tovi::test
