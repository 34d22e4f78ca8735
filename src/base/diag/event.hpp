#pragma once
// Structured diagnostic events: the emitting side.
//
//   VANTIRO_EVENT(vantiro::diag::Level::Warn, "vantiro_core::runtime",
//                 "execution_store.record(start) failed; continuing",
//                 vantiro::diag::display("run_id", run_id),
//                 vantiro::diag::display("error", err));
//
// Each use of the macro owns one static callsite record (name, target, level,
// message, field names, file, line). An event is dropped after two relaxed
// atomic loads and compares unless a consumer (or the plain logger) can take
// it: no field argument is evaluated, nothing is formatted or allocated.
// Emission never fails and never throws.
//
// Field arguments must be calls of the field constructors below whose first
// argument is a string literal (the name); the names are read from the macro
// arguments at compile time so that the callsite record knows them before any
// value exists. With nothing installed every event is dropped; installation
// lives in consumer.hpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::diag {

// Severity, most severe first.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// A filter admits every level at least as severe as itself; Off admits none.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

constexpr bool admits(LevelFilter filter, Level level) noexcept {
    return static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(filter);
}
constexpr LevelFilter filter_of(Level level) noexcept {
    return static_cast<LevelFilter>(static_cast<std::uint8_t>(level) + 1);
}
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "OFF" for the filter.
std::string_view level_text(Level level) noexcept;
std::string_view level_filter_text(LevelFilter filter) noexcept;

enum class CallsiteKind : std::uint8_t { Event };

// The immutable record of one emitting statement.
struct Metadata {
    std::string_view name;    // "event <file>:<line>"
    std::string_view target;  // emitting module's path
    Level level;
    std::string_view message;             // the message text (a format for VANTIRO_EVENT_FMT)
    const std::string_view* field_names;  // "message" first, then the fields in order
    std::size_t field_count;              // including "message"
    std::string_view module_path;         // the same text as the target
    std::string_view file;
    std::uint32_t line;
    CallsiteKind kind;
};

enum class FieldKind : std::uint8_t { Unsigned, Boolean, String, Display, Debug };

// One named value of an event. Display and debug values keep a reference to
// the argument and are rendered only when a consumer asks for their text, so a
// Field must not outlive the full expression that emits it.
class Field {
public:
    using Render = void (*)(std::string& out, const void* value);

    constexpr Field(std::string_view name, std::uint64_t value) noexcept
        : name_(name), kind_(FieldKind::Unsigned), unsigned_(value) {}
    constexpr Field(std::string_view name, bool value) noexcept
        : name_(name), kind_(FieldKind::Boolean), boolean_(value) {}
    constexpr Field(std::string_view name, std::string_view text) noexcept
        : name_(name), kind_(FieldKind::String), text_(text) {}
    constexpr Field(std::string_view name, FieldKind kind, const void* object, Render render) noexcept
        : name_(name), kind_(kind), object_(object), render_(render) {}

    std::string_view name() const noexcept { return name_; }
    FieldKind kind() const noexcept { return kind_; }
    std::uint64_t as_unsigned() const noexcept { return unsigned_; }
    bool as_bool() const noexcept { return boolean_; }
    std::string_view as_string() const noexcept { return text_; }

    // The value's text: decimal, true/false, the string itself, or the display
    // or debug text.
    void append_text(std::string& out) const;
    std::string text() const;
    // As the plain logger writes it: like append_text, strings double-quoted
    // with escapes.
    void append_plain(std::string& out) const;

private:
    std::string_view name_;
    FieldKind kind_;
    std::uint64_t unsigned_ = 0;
    bool boolean_ = false;
    std::string_view text_;
    const void* object_ = nullptr;
    Render render_ = nullptr;
};

namespace detail {

template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void render_display(std::string& out, const void* value) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(value));
}

// Debug text of the value kinds the facility knows; other types provide
// `append_debug_text(std::string&, const T&)` found by argument-dependent
// lookup (enumerations: their variant name), or fall back to their fmt form.
template <class T>
void render_debug(std::string& out, const void* value) {
    const T& v = *static_cast<const T*>(value);
    if constexpr (is_duration<T>::value) {
        out += vantiro::base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        vantiro::base::append_debug_quoted(out, std::string_view(v));
    } else if constexpr (requires(std::string & o) { append_debug_text(o, v); }) {
        append_debug_text(out, v);
    } else {
        static_assert(fmt::is_formattable<T>::value,
                      "debug field value needs append_debug_text(std::string&, const T&) or a fmt formatter");
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

}  // namespace detail

// Field constructors. Narrower unsigned counts widen to 64 bits.
constexpr Field uint(std::string_view name, std::uint64_t value) noexcept {
    return Field(name, value);
}
constexpr Field boolean(std::string_view name, bool value) noexcept {
    return Field(name, value);
}
constexpr Field str(std::string_view name, std::string_view text) noexcept {
    return Field(name, text);
}
template <class T>
Field display(std::string_view name, const T& value) noexcept {
    return Field(name, FieldKind::Display, static_cast<const void*>(&value), &detail::render_display<T>);
}
template <class T>
Field debug(std::string_view name, const T& value) noexcept {
    return Field(name, FieldKind::Debug, static_cast<const void*>(&value), &detail::render_debug<T>);
}

// One event as consumers see it: the callsite record, the message text and
// the further fields in the record's order (the message is not among them).
class Event {
public:
    Event(const Metadata& metadata, std::string_view message, const Field* fields,
          std::size_t field_count) noexcept
        : metadata_(&metadata), message_(message), fields_(fields), field_count_(field_count) {}

    const Metadata& metadata() const noexcept { return *metadata_; }
    Level level() const noexcept { return metadata_->level; }
    std::string_view target() const noexcept { return metadata_->target; }
    std::string_view message() const noexcept { return message_; }
    const Field* begin() const noexcept { return fields_; }
    const Field* end() const noexcept { return fields_ + field_count_; }
    std::size_t field_count() const noexcept { return field_count_; }
    const Field& field(std::size_t i) const noexcept { return fields_[i]; }

private:
    const Metadata* metadata_;
    std::string_view message_;
    const Field* fields_;
    std::size_t field_count_;
};

// The plain logger's text of an event: the message, then for each field a
// blank, its name, "=" and its value (strings quoted).
void append_plain_text(std::string& out, const Event& event);
std::string plain_text(const Event& event);

class Callsite;

namespace detail {

struct CallsiteAccess;

enum : std::uint8_t { kInterestEmpty = 0, kInterestNever = 1, kInterestSometimes = 2, kInterestAlways = 3 };
enum : unsigned { kToConsumer = 1u, kToPlainLogger = 2u };

// Read without locks on every emission: the process-wide maximum level, and
// the plain logger's maximum level, which reads as Off once any consumer has
// ever been installed.
inline constinit std::atomic<std::uint8_t> g_max_level{0};
inline constinit std::atomic<std::uint8_t> g_plain_level{0};

bool interest_slow(Callsite& site) noexcept;  // register, or ask a "sometimes" consumer
bool plain_logger_enabled(const Metadata& metadata) noexcept;
void deliver(Callsite& site, unsigned route, std::string_view message, const Field* fields,
             std::size_t count) noexcept;

}  // namespace detail

// Per-callsite state, process-wide: the cached interest and the registration
// state, plus the link of the process-wide list of registered callsites.
class Callsite {
public:
    constexpr explicit Callsite(const Metadata* metadata) noexcept : metadata_(metadata) {}
    Callsite(const Callsite&) = delete;
    Callsite& operator=(const Callsite&) = delete;

    const Metadata& metadata() const noexcept { return *metadata_; }

    // Interest gate: cached answer, registering the callsite on first use.
    bool interested() noexcept {
        const std::uint8_t interest = interest_.load(std::memory_order_relaxed);
        if (interest == detail::kInterestAlways) return true;
        if (interest == detail::kInterestNever) return false;
        return detail::interest_slow(*this);
    }

private:
    friend struct detail::CallsiteAccess;
    const Metadata* metadata_;
    std::atomic<std::uint8_t> interest_{detail::kInterestEmpty};
    std::atomic<std::uint8_t> registration_{0};  // unregistered, registering, registered
    Callsite* next_ = nullptr;
};

namespace detail {

// Which routes the event takes; 0 for a dropped event. Inline so that a
// disabled event costs two relaxed loads and two compares.
inline unsigned gate(Callsite& site, Level level) noexcept {
    const auto lvl = static_cast<std::uint8_t>(level);
    unsigned route = 0;
    if (lvl < g_max_level.load(std::memory_order_relaxed)) [[unlikely]] {
        if (site.interested()) route = kToConsumer;
    }
    if (lvl < g_plain_level.load(std::memory_order_relaxed)) [[unlikely]] {
        if (plain_logger_enabled(site.metadata())) route |= kToPlainLogger;
    }
    return route;
}

// The field values of one event, in order (aggregate initialisation keeps the
// argument expressions in source order).
template <std::size_t N>
struct Fields {
    Field items[N];
    const Field* data() const noexcept { return items; }
};
template <>
struct Fields<0> {
    const Field* data() const noexcept { return nullptr; }
};

template <std::size_t N>
void emit(Callsite& site, unsigned route, std::string_view message, const Fields<N>& fields) noexcept {
    deliver(site, route, message, fields.data(), N);
}

template <class MakeMessage, std::size_t N>
void emit_formatted(Callsite& site, unsigned route, MakeMessage&& make_message,
                    const Fields<N>& fields) noexcept {
    try {
        const std::string message = make_message();
        deliver(site, route, message, fields.data(), N);
    } catch (...) {
        // A message that cannot be formatted drops its event; emission never fails.
    }
}

// Compile-time reading of the field names out of the stringified field
// arguments: each top-level argument is a call whose first argument is the
// name as a string literal.
constexpr bool is_ident_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A quote inside a number (1'000) rather than the start of a character
// literal (possibly prefixed: L'a', u8'a').
constexpr bool is_digit_separator(std::string_view text, std::size_t i) noexcept {
    std::size_t start = i;
    while (start > 0 && is_ident_char(text[start - 1])) --start;
    if (start == i) return false;
    const std::string_view token = text.substr(start, i - start);
    if (token == "L" || token == "u" || token == "U" || token == "u8") return false;
    return token[0] >= '0' && token[0] <= '9';
}

// Index just past the literal that opens at text[i] (a quote), or npos.
constexpr std::size_t skip_literal(std::string_view text, std::size_t i) noexcept {
    const char quote = text[i];
    if (quote == '"') {
        // Raw string: an R prefix (optionally u8, u, U, L before it).
        std::size_t start = i;
        while (start > 0 && is_ident_char(text[start - 1])) --start;
        const std::string_view prefix = text.substr(start, i - start);
        if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
            const std::size_t open = text.find('(', i + 1);
            if (open == std::string_view::npos) return std::string_view::npos;
            const std::string_view delimiter = text.substr(i + 1, open - i - 1);
            for (std::size_t j = open + 1; j < text.size(); ++j) {
                if (text[j] == ')' && text.substr(j + 1, delimiter.size()) == delimiter &&
                    j + 1 + delimiter.size() < text.size() && text[j + 1 + delimiter.size()] == '"') {
                    return j + delimiter.size() + 2;
                }
            }
            return std::string_view::npos;
        }
    }
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') {
            ++j;
        } else if (text[j] == quote) {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// Calls visit(piece) for each top-level comma-separated piece; false when the
// text cannot be split (unbalanced brackets or an unterminated literal).
template <class Visit>
constexpr bool for_each_argument(std::string_view text, Visit&& visit) {
    text = trim(text);
    if (text.empty()) return true;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\'' && is_digit_separator(text, i)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_literal(text, i);
            if (i == std::string_view::npos) return false;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth < 0) return false;
        } else if (c == ',' && depth == 0) {
            visit(trim(text.substr(start, i - start)));
            start = i + 1;
        }
        ++i;
    }
    if (depth != 0) return false;
    visit(trim(text.substr(start)));
    return true;
}

constexpr std::size_t count_fields(std::string_view text) {
    std::size_t count = 0;
    for_each_argument(text, [&](std::string_view) { ++count; });
    return count;
}

// The name of one field argument `ctor("name", value)`, or empty.
constexpr std::string_view field_name_of(std::string_view piece) noexcept {
    const std::size_t open = piece.find_first_of("(\"'");
    if (open == std::string_view::npos || piece[open] != '(') return {};
    std::size_t i = open + 1;
    while (i < piece.size() && is_space(piece[i])) ++i;
    if (i >= piece.size() || piece[i] != '"') return {};
    const std::size_t close = piece.find('"', i + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view name = piece.substr(i + 1, close - i - 1);
    for (char c : name) {
        if (c == '\\') return {};
    }
    std::size_t after = close + 1;
    while (after < piece.size() && is_space(piece[after])) ++after;
    if (after >= piece.size() || piece[after] != ',') return {};
    return name;
}

template <std::size_t N>
struct FieldNames {
    std::string_view names[N + 1];
    bool ok = true;
};

template <std::size_t N>
constexpr FieldNames<N> parse_field_names(std::string_view text) {
    FieldNames<N> out{};
    out.names[0] = "message";
    std::size_t i = 1;
    out.ok = for_each_argument(text,
                               [&](std::string_view piece) {
                                   const std::string_view name = field_name_of(piece);
                                   if (name.empty() || i > N) {
                                       out.ok = false;
                                   } else {
                                       out.names[i] = name;
                                   }
                                   ++i;
                               }) &&
             out.ok && i == N + 1;
    return out;
}

// "event <file>:<line>", built at compile time.
template <std::size_t Capacity>
struct SiteName {
    char text[Capacity]{};
    std::size_t size = 0;
    constexpr std::string_view view() const noexcept { return {text, size}; }
};

template <std::size_t FileSize>
constexpr SiteName<FileSize + 16> make_site_name(const char (&file)[FileSize], std::uint32_t line) {
    SiteName<FileSize + 16> out{};
    for (char c : std::string_view("event ")) out.text[out.size++] = c;
    for (std::size_t i = 0; i + 1 < FileSize; ++i) out.text[out.size++] = file[i];
    out.text[out.size++] = ':';
    char digits[10]{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0);
    while (n > 0) out.text[out.size++] = digits[--n];
    return out;
}

}  // namespace detail
}  // namespace vantiro::diag

#define VANTIRO_DIAG_STRIP_PARENS_(...) __VA_ARGS__

// The shared body: MESSAGE is the callsite's message text, EMIT the detail
// function that delivers, MAKE_MESSAGE its message argument.
#define VANTIRO_DIAG_EVENT_(LEVEL, TARGET, MESSAGE, EMIT, MAKE_MESSAGE, ...)                                 \
    do {                                                                                                     \
        static constexpr ::std::string_view vantiro_diag_args_{#__VA_ARGS__};                                \
        static constexpr ::std::size_t vantiro_diag_n_ =                                                     \
            ::vantiro::diag::detail::count_fields(vantiro_diag_args_);                                       \
        static constexpr auto vantiro_diag_names_ =                                                          \
            ::vantiro::diag::detail::parse_field_names<vantiro_diag_n_>(vantiro_diag_args_);                 \
        static_assert(                                                                                       \
            vantiro_diag_names_.ok,                                                                          \
            "event fields must be vantiro::diag field constructor calls with a string literal name");        \
        static constexpr auto vantiro_diag_site_name_ =                                                      \
            ::vantiro::diag::detail::make_site_name(__FILE__, __LINE__);                                     \
        static constexpr ::vantiro::diag::Metadata vantiro_diag_metadata_{                                   \
            vantiro_diag_site_name_.view(),                                                                  \
            (TARGET),                                                                                        \
            (LEVEL),                                                                                         \
            (MESSAGE),                                                                                       \
            vantiro_diag_names_.names,                                                                       \
            vantiro_diag_n_ + 1,                                                                             \
            (TARGET),                                                                                        \
            __FILE__,                                                                                        \
            __LINE__,                                                                                        \
            ::vantiro::diag::CallsiteKind::Event};                                                           \
        static constinit ::vantiro::diag::Callsite vantiro_diag_site_{&vantiro_diag_metadata_};              \
        if (const unsigned vantiro_diag_route_ = ::vantiro::diag::detail::gate(vantiro_diag_site_, (LEVEL)); \
            vantiro_diag_route_ != 0) [[unlikely]] {                                                         \
            /* Out of line, so that the dropped path needs no stack frame. */                                \
            [&]() __attribute__((noinline, cold)) {                                                          \
                ::vantiro::diag::detail::EMIT(                                                               \
                    vantiro_diag_site_, vantiro_diag_route_, MAKE_MESSAGE,                                   \
                    ::vantiro::diag::detail::Fields<vantiro_diag_n_>{__VA_ARGS__});                          \
            }();                                                                                             \
        }                                                                                                    \
    } while (false)

// VANTIRO_EVENT(level, target, message, fields...): target and message are
// string literals (or other constant expressions), level a constant Level.
#define VANTIRO_EVENT(LEVEL, TARGET, MESSAGE, ...)                                                           \
    VANTIRO_DIAG_EVENT_(LEVEL, TARGET, MESSAGE, emit, ::std::string_view(MESSAGE) __VA_OPT__(, ) __VA_ARGS__)

// VANTIRO_EVENT_FMT(level, target, format, (format args...), fields...): a
// message with "{}" placeholders filled, lazily like the fields, from the
// parenthesised arguments. The callsite record keeps the format text.
#define VANTIRO_EVENT_FMT(LEVEL, TARGET, FORMAT, FORMAT_ARGS, ...)                                           \
    VANTIRO_DIAG_EVENT_(LEVEL, TARGET, FORMAT, emit_formatted, [&]() {                                       \
        return ::fmt::format(FORMAT, VANTIRO_DIAG_STRIP_PARENS_ FORMAT_ARGS);                                \
    } __VA_OPT__(, ) __VA_ARGS__)

#define VANTIRO_ERROR(TARGET, MESSAGE, ...)                                                                  \
    VANTIRO_EVENT(::vantiro::diag::Level::Error, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define VANTIRO_WARN(TARGET, MESSAGE, ...)                                                                   \
    VANTIRO_EVENT(::vantiro::diag::Level::Warn, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define VANTIRO_INFO(TARGET, MESSAGE, ...)                                                                   \
    VANTIRO_EVENT(::vantiro::diag::Level::Info, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define VANTIRO_DEBUG(TARGET, MESSAGE, ...)                                                                  \
    VANTIRO_EVENT(::vantiro::diag::Level::Debug, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define VANTIRO_TRACE(TARGET, MESSAGE, ...)                                                                  \
    VANTIRO_EVENT(::vantiro::diag::Level::Trace, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
