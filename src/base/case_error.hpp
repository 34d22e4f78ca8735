#pragma once
// CaseError: the one shape of the engine's error types. An error is exactly
// one of a fixed list of cases, each a struct of its fields; its kind is the
// position of the case in that list, so the Kind enumeration lists the cases
// in the same order.
//
// An area's error derives from CaseError and adds what is its own: a factory
// per case, the display text (`std::string to_string() const`, which is also
// what fmt::format("{}", error) writes) and, where callers log structure, a
// debug form. The case structs are declared before the error (a variant needs
// complete types) and re-exported as members (`NodeError::Timeout`).
//
//   enum class ParseErrorKind : std::uint8_t { Empty, BadDigit };
//   namespace parse_error {
//   struct Empty { friend bool operator==(const Empty&, const Empty&) = default; };
//   struct BadDigit { std::size_t at; friend bool operator==(...) = default; };
//   }
//   class ParseError : public base::CaseError<ParseErrorKind, parse_error::Empty, parse_error::BadDigit> {
//   public:
//       using CaseError::CaseError;
//       using Empty = parse_error::Empty;
//       using BadDigit = parse_error::BadDigit;
//       std::string to_string() const;
//   };
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/format_as_text.hpp"

namespace vantiro::base {

// One lambda per case for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

namespace detail {
template <class T, class V>
struct IsCaseOf : std::false_type {};
template <class T, class... Ts>
struct IsCaseOf<T, std::variant<Ts...>> : std::bool_constant<(std::same_as<T, Ts> || ...)> {};
}  // namespace detail

// Exactly one of the case types of an error's variant (no conversions, so a
// bare text never turns into some case by accident).
template <class T, class V>
concept CaseOf = detail::IsCaseOf<std::remove_cvref_t<T>, V>::value;

template <class KindEnum, class... Cases>
class CaseError {
public:
    using Kind = KindEnum;
    using fmt_as_text = void;
    using Detail = std::variant<Cases...>;

    // From one of the case structs, e.g. NodeError(NodeError::Timeout{1s}).
    template <CaseOf<Detail> T>
    CaseError(T&& d) : detail_(std::forward<T>(d)) {}

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    // The case's fields when the error is case T, else null.
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&detail_);
    }
    // The result of the overload among `fs` that takes the error's case.
    template <class... Fs>
    decltype(auto) visit(Fs&&... fs) const {
        return std::visit(Overloaded{std::forward<Fs>(fs)...}, detail_);
    }

    friend bool operator==(const CaseError& a, const CaseError& b) { return a.detail_ == b.detail_; }

private:
    Detail detail_;
};

}  // namespace vantiro::base
