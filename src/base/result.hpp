/*
 * Carries either a value or an error in one variant, whose index tells which: 0 for the value, 1
 * for the error. A plain value converts to the first, while a failure is wrapped by unexpected()
 * to reach the second. Callers test before reading; the accessors only assert this.
 */
#pragma once
// Result<T, E>: a value or an error, the return type of fallible engine
// operations (errors never cross component boundaries as exceptions).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantiro::base {

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Leaves out Result and T themselves, so that this template does not compete with the copy,
    // move and direct value constructors.
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, T>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // With assertions compiled out, std::get still throws std::bad_variant_access when the wrong
    // side is read.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    // Built and read by index, not by type, so T and E may be the same type.
    std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {};

}  // namespace vantiro::base
