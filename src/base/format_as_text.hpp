#pragma once
// Types whose fmt form is their display text.
#include <concepts>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vantiro::base {

// An error type whose fmt form ("{}") is its display text opts in with
//   using fmt_as_text = void;
// beside `std::string to_string() const`. Every CaseError does.
template <class E>
concept FormatsAsText = requires(const E& e) {
    typename E::fmt_as_text;
    { e.to_string() } -> std::convertible_to<std::string>;
};

}  // namespace vantiro::base

template <vantiro::base::FormatsAsText E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const E& error, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
