#pragma once
// Fixed display texts of engine enumerations: the human-readable text of each
// variant ("OpenAI Whisper", "Level 0.5 (local file)"), exact to the capital
// and the space. Declare one text per enumerator in declaration order:
//
//   template <> struct vantiro::base::DisplayTexts<zorlen::AudioProvider> {
//       static constexpr std::array<std::string_view, 2> texts{"OpenAI Whisper", "Google"};
//   };
//
// The enumeration then formats with fmt ("{}" writes the text as it is, with
// no width or padding of its own), which is also how a diagnostic event field
// records it: `diag::display("provider", provider)` keeps a reference and
// formats only when a consumer asks for the value.
//
// Variants that carry a payload (an outcome with a reason, an error with its
// detail) are types of their own with their own formatter, which writes the
// fixed prefix and then the payload's text unquoted and unescaped.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace vantiro::base {

template <class E>
struct DisplayTexts;

template <class E>
concept DisplayTextEnum = std::is_enum_v<E> && requires {
    { DisplayTexts<E>::texts[std::size_t{0}] } -> std::convertible_to<std::string_view>;
    DisplayTexts<E>::texts.size();
};

// The variant's text; "" for a value outside the table (only a broken
// enumeration has one).
template <DisplayTextEnum E>
constexpr std::string_view display_text(E value) noexcept {
    const auto index = static_cast<std::size_t>(value);
    return index < DisplayTexts<E>::texts.size() ? std::string_view(DisplayTexts<E>::texts[index])
                                                 : std::string_view();
}

template <DisplayTextEnum E>
void append_display_text(std::string& out, E value) {
    out += display_text(value);
}

}  // namespace vantiro::base

template <vantiro::base::DisplayTextEnum E>
struct fmt::formatter<E> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(E value, Context& ctx) const {
        const std::string_view text = vantiro::base::display_text(value);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
