/*
 * Implements the borrow protocol on a single atomic word in the instance header, plus the thread
 * check for thread-bound classes. The try_ functions only change the flag and report a conflict as
 * a value; borrow_shared and borrow_exclusive build on them and raise the Python error. Each
 * successful borrow must be matched by exactly one release of the same kind.
 */
#include "python/plumbing/instance.hpp"

#include "python/bridge/python_entry.hpp"
#include "python/plumbing/py_compat.hpp"

namespace vantiro::py {
namespace {

std::atomic_ref<std::uint64_t> flag_of(InstanceHeader& header) noexcept {
    return std::atomic_ref<std::uint64_t>(header.borrow_flag);
}

}  // namespace

BorrowError try_borrow_shared(InstanceHeader& header) noexcept {
    auto flag = flag_of(header);
    std::uint64_t seen = flag.load(std::memory_order_acquire);
    for (;;) {
        // The count stops one below the exclusive marker; a saturated count
        // is reported like a writer rather than wrapping into one.
        if (seen >= kExclusivelyBorrowed - 1) return BorrowError::already_mutably_borrowed;
        // On failure the exchange reloads `seen`, so the limit is tested again before each retry.
        // With the flag at 2, success stores 3.
        if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return BorrowError::none;
        }
    }
}

BorrowError try_borrow_exclusive(InstanceHeader& header) noexcept {
    // Only a free flag can be taken: a count of 1 and the exclusive marker both fail, and both are
    // reported as already borrowed.
    std::uint64_t expected = 0;
    if (flag_of(header).compare_exchange_strong(expected, kExclusivelyBorrowed, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        return BorrowError::none;
    }
    return BorrowError::already_borrowed;
}

// Needs a shared borrow to be held: subtracting from 0 would wrap to all bits set, the exclusive
// marker. Release order makes this holder's accesses visible to the next exclusive borrower.
void release_shared(InstanceHeader& header) noexcept { flag_of(header).fetch_sub(1, std::memory_order_release); }

// A plain store is enough, because no borrow attempt can change the flag while the marker is in
// place.
void release_exclusive(InstanceHeader& header) noexcept { flag_of(header).store(0, std::memory_order_release); }

PyObject* raise_borrow_error(BorrowError error) noexcept {
    switch (error) {
        case BorrowError::already_borrowed:
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            break;
        case BorrowError::already_mutably_borrowed:
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            break;
        case BorrowError::none:
            // No error is set here, so callers pass only a real conflict.
            break;
    }
    return nullptr;
}

bool borrow_shared(InstanceHeader& header) noexcept {
    BorrowError error = try_borrow_shared(header);
    if (error == BorrowError::none) return true;
    raise_borrow_error(error);
    return false;
}

bool borrow_exclusive(InstanceHeader& header) noexcept {
    BorrowError error = try_borrow_exclusive(header);
    if (error == BorrowError::none) return true;
    raise_borrow_error(error);
    return false;
}

bool check_owner_thread(const InstanceHeader& header) noexcept {
    // Meaningful only for thread-bound classes, whose header records the creating thread.
    return header.owner_thread == current_thread_id();
}

PyObject* raise_foreign_thread_use(const char* internal_path) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", internal_path);
    return nullptr;
}

void report_foreign_thread_release(const char* internal_path) noexcept {
    // A release can run while an exception propagates; keep it intact.
    PyObject* pending = compat::fetch_raised_exception();
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", internal_path);
    // Prints the error through the unraisable hook and clears it, leaving the error state free for
    // the saved exception to return.
    PyErr_WriteUnraisable(nullptr);
    if (pending != nullptr) compat::restore_raised_exception(pending);
}

}  // namespace vantiro::py
