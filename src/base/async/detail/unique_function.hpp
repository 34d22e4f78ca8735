#pragma once
// UniqueFunction: an owning, move-only `void()` callable (jobs may hold
// move-only state such as completion handlers).
//
// A callable of a few words (a completion handler with what it hands back, the
// usual job) is held in place, so that queuing a job costs no allocation of
// its own; a larger one, or one whose move may throw, lives on the heap.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vantiro::async::detail {

class UniqueFunction {
public:
    UniqueFunction() noexcept = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_v<std::decay_t<F>&>)
    UniqueFunction(F&& f)  // NOLINT: implicit by design
    {
        using Fn = std::decay_t<F>;
        if constexpr (fits_inline<Fn>()) {
            ::new (static_cast<void*>(&storage_)) Fn(std::forward<F>(f));
            ops_ = &inline_ops<Fn>;
        } else {
            *reinterpret_cast<Fn**>(&storage_) = new Fn(std::forward<F>(f));
            ops_ = &heap_ops<Fn>;
        }
    }
    UniqueFunction(UniqueFunction&& other) noexcept : ops_(other.ops_) {
        if (ops_ != nullptr) {
            ops_->move(&other.storage_, &storage_);
            other.ops_ = nullptr;
        }
    }
    UniqueFunction& operator=(UniqueFunction&& other) noexcept {
        if (this != &other) {
            reset();
            if (other.ops_ != nullptr) {
                other.ops_->move(&other.storage_, &storage_);
                ops_ = std::exchange(other.ops_, nullptr);
            }
        }
        return *this;
    }
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;
    ~UniqueFunction() { reset(); }

    void operator()() { ops_->call(&storage_); }
    explicit operator bool() const noexcept { return ops_ != nullptr; }

private:
    static constexpr std::size_t kInlineSize = 6 * sizeof(void*);
    struct Storage {
        alignas(std::max_align_t) std::byte bytes[kInlineSize];
    };

    struct Ops {
        void (*call)(Storage*);
        // Moves the callable from the first storage into the (empty) second,
        // leaving the first empty.
        void (*move)(Storage*, Storage*) noexcept;
        void (*destroy)(Storage*) noexcept;
    };

    template <class Fn>
    static constexpr bool fits_inline() {
        return sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(Storage) &&
               std::is_nothrow_move_constructible_v<Fn>;
    }

    template <class Fn>
    static constexpr Ops inline_ops{
        [](Storage* s) { (*std::launder(reinterpret_cast<Fn*>(s)))(); },
        [](Storage* from, Storage* to) noexcept {
            Fn* source = std::launder(reinterpret_cast<Fn*>(from));
            ::new (static_cast<void*>(to)) Fn(std::move(*source));
            source->~Fn();
        },
        [](Storage* s) noexcept { std::launder(reinterpret_cast<Fn*>(s))->~Fn(); },
    };
    template <class Fn>
    static constexpr Ops heap_ops{
        [](Storage* s) { (**reinterpret_cast<Fn**>(s))(); },
        [](Storage* from, Storage* to) noexcept {
            *reinterpret_cast<Fn**>(to) = std::exchange(*reinterpret_cast<Fn**>(from), nullptr);
        },
        [](Storage* s) noexcept { delete *reinterpret_cast<Fn**>(s); },
    };

    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(&storage_);
    }

    Storage storage_;
    const Ops* ops_ = nullptr;
};

}  // namespace vantiro::async::detail
