#pragma once
// Log-safe display of values that come from outside (header values, names
// supplied by peers): verbatim when harmless, otherwise only their length and
// a short fingerprint, so that control and bidirectional-formatting
// characters cannot forge or disguise a log line.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantiro::redact {

// 8 lower-case hex digits: the 4-byte unkeyed BLAKE2b digest of the text's
// bytes; "00000000" for the empty text.
std::string log_safe_fingerprint(std::string_view text);

// Whether `text` is at most 256 bytes and holds no control character
// (U+0000-U+001F, U+007F-U+009F), line or paragraph separator, or
// bidirectional embedding, override or isolate.
bool is_log_safe(std::string_view text) noexcept;

// Displays the text itself or "<unsafe:len={bytes}+fp={fingerprint}>".
class LogSafeText {
public:
    explicit LogSafeText(std::string_view text) noexcept : text_(text) {}
    std::string to_string() const;
    std::string_view text() const noexcept { return text_; }

private:
    std::string_view text_;  // borrowed
};

}  // namespace vantiro::redact

template <>
struct fmt::formatter<vantiro::redact::LogSafeText> : fmt::formatter<std::string_view> {
    auto format(const vantiro::redact::LogSafeText& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};
