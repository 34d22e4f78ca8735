#pragma once
// Password literals out of SQL text before it reaches a log: the literal
// after PASSWORD, IDENTIFIED BY or IDENTIFIED WITH <plugin> BY (single- or
// double-quoted with doubled quotes inside, dollar-quoted with an optional
// tag, or an E'...' escape string), the literal assigned with "PASSWORD = "
// or "SET PASSWORD FOR <account> = ", and the argument of PASSWORD(...) and
// OLD_PASSWORD(...), is replaced by
// "'<redacted-by-mask_password_literals>'"; the keyword and the white space
// after it stay. Works on text only, never parses SQL. A text shorter than 8
// bytes, or holding neither "password" nor "identified" in any ASCII case,
// is returned as it is without running a pattern or copying. The patterns
// are compiled once per process and shared read-only. Never fails.
#include <optional>
#include <string>
#include <string_view>

namespace vantiro::tarnwell {

inline constexpr std::string_view kPasswordRedaction = "'<redacted-by-mask_password_literals>'";

// The text to log: the input itself, or a masked copy.
class MaskedSql {
public:
    std::string_view text() const noexcept { return masked_ ? std::string_view(*masked_) : original_; }
    bool changed() const noexcept { return masked_.has_value(); }
    std::string str() const { return std::string(text()); }

private:
    friend MaskedSql mask_password_literals(std::string_view sql);
    explicit MaskedSql(std::string_view original) : original_(original) {}
    std::string_view original_;
    std::optional<std::string> masked_;
};

// Borrows `sql` when unchanged: keep the input alive while the result is used.
MaskedSql mask_password_literals(std::string_view sql);

}  // namespace vantiro::tarnwell
