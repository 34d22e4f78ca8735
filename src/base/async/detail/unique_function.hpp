#pragma once
// UniqueFunction: an owning, move-only `void()` callable (jobs may hold
// move-only state such as completion handlers).
#include <memory>
#include <type_traits>
#include <utility>

namespace vantiro::async::detail {

class UniqueFunction {
public:
    UniqueFunction() = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_v<std::decay_t<F>&>)
    UniqueFunction(F&& f)  // NOLINT: implicit by design
        : impl_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

    void operator()() { impl_->call(); }
    explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Holder final : Base {
        explicit Holder(F&& f) : fn(std::move(f)) {}
        explicit Holder(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace vantiro::async::detail
