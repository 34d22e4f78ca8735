#pragma once
// Layout of an instance of one of the module's classes, and the borrow
// protocol through which every method, getter, setter and slot reaches the
// wrapped engine value.
//
// An instance is the interpreter's object header, then a small header of our
// own (borrow flag, owner thread, whether the value is alive), then the engine
// value stored inline. A derived class appends its value after its base's, and
// shares the base's borrow flag.
//
// Borrowing never waits: a shared borrow while an exclusive one is held fails
// with RuntimeError "Already mutably borrowed"; an exclusive borrow while any
// borrow is held fails with RuntimeError "Already borrowed".
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace vantiro::py {

inline constexpr std::uint64_t kExclusivelyBorrowed = ~std::uint64_t{0};

struct InstanceHeader {
    PyObject ob_base;
    // 0 free, 1..2^64-2 shared borrows, all bits set: exclusive. Changed only
    // atomically (through std::atomic_ref: the memory comes zeroed from the
    // interpreter's allocator, never from a constructor).
    std::uint64_t borrow_flag;
    // Thread that created the instance (thread-bound classes only).
    std::uint64_t owner_thread;
    // 1 while the value is constructed; 0 before construction and after the
    // value was destroyed or abandoned.
    std::uint8_t value_alive;
};

// An instance record: `Parent` (the header, or the base class's record) and
// then this class's value.
template <class Value, class Parent = InstanceHeader>
struct Instance : Parent {
    alignas(Value) std::byte storage[sizeof(Value)];
    Value& value() noexcept { return *std::launder(reinterpret_cast<Value*>(storage)); }
};

inline InstanceHeader& header_of(PyObject* object) noexcept {
    return *reinterpret_cast<InstanceHeader*>(object);
}

enum class BorrowError { none, already_borrowed, already_mutably_borrowed };

// Borrow attempts that touch no Python object (for engine code that reaches
// an instance it holds; it reports the conflict as its own error).
BorrowError try_borrow_shared(InstanceHeader& header) noexcept;
BorrowError try_borrow_exclusive(InstanceHeader& header) noexcept;
void release_shared(InstanceHeader& header) noexcept;
void release_exclusive(InstanceHeader& header) noexcept;

// The same, raising the RuntimeError on conflict (interpreter lock held).
bool borrow_shared(InstanceHeader& header) noexcept;
bool borrow_exclusive(InstanceHeader& header) noexcept;
// Sets the RuntimeError for a failed borrow; returns nullptr.
PyObject* raise_borrow_error(BorrowError error) noexcept;

// A borrow held for one scope.
class BorrowGuard {
public:
    BorrowGuard() noexcept = default;
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard(BorrowGuard&& other) noexcept : header_(other.header_), exclusive_(other.exclusive_) {
        other.header_ = nullptr;
    }
    ~BorrowGuard() { release(); }

    // Takes the borrow, or raises the borrow error and returns false.
    bool acquire_shared(InstanceHeader& header) noexcept {
        release();
        if (!borrow_shared(header)) return false;
        header_ = &header;
        exclusive_ = false;
        return true;
    }
    bool acquire_exclusive(InstanceHeader& header) noexcept {
        release();
        if (!borrow_exclusive(header)) return false;
        header_ = &header;
        exclusive_ = true;
        return true;
    }
    void release() noexcept {
        if (header_ == nullptr) return;
        if (exclusive_) {
            release_exclusive(*header_);
        } else {
            release_shared(*header_);
        }
        header_ = nullptr;
    }

private:
    InstanceHeader* header_ = nullptr;
    bool exclusive_ = false;
};

// Whether the calling thread created the instance.
bool check_owner_thread(const InstanceHeader& header) noexcept;
// Raises RuntimeError "{path} is unsendable, but sent to another thread".
PyObject* raise_foreign_thread_use(const char* internal_path) noexcept;
// Reports the unraisable "{path} is unsendable, but is being dropped on
// another thread" (the value is then abandoned, never destroyed).
void report_foreign_thread_release(const char* internal_path) noexcept;

}  // namespace vantiro::py
