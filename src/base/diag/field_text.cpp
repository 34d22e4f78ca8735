// Text forms of levels, field values and whole events.
#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/quote.hpp"

namespace vantiro::diag {

// Text is appended to the caller's string, and the functions that return a string wrap an
// appending one. A whole event goes through append_plain, which differs from append_text only for
// String fields.
std::string_view level_text(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators.
    return "TRACE";
}

std::string_view level_filter_text(LevelFilter filter) noexcept {
    if (filter == LevelFilter::Off) return "OFF";
    // Filters number one above levels: Warn is 2 as a filter and 1 as a level. Off must be gone by
    // now, since 0 - 1 would wrap to 255 and read as "TRACE".
    return level_text(static_cast<Level>(static_cast<std::uint8_t>(filter) - 1));
}

void Field::append_text(std::string& out) const {
    switch (kind_) {
        case FieldKind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", unsigned_); return;
        case FieldKind::Boolean: out += boolean_ ? "true" : "false"; return;
        case FieldKind::String: out += text_; return;
        case FieldKind::Display:
        // object_ points at the emitting statement's argument, so this must run before that
        // statement ends.
        case FieldKind::Debug: render_(out, object_); return;
    }
}

std::string Field::text() const {
    std::string out;
    append_text(out);
    return out;
}

void Field::append_plain(std::string& out) const {
    if (kind_ == FieldKind::String) {
        // Unquoted, a text like "a b=c" would read as a further field.
        vantiro::base::append_debug_quoted(out, text_);
    } else {
        append_text(out);
    }
}

void append_plain_text(std::string& out, const Event& event) {
    out += event.message();
    // With no fields the result is the message alone; an unsigned n of 3 adds " n=3".
    for (const Field& field : event) {
        out += ' ';
        out += field.name();
        out += '=';
        field.append_plain(out);
    }
}

std::string plain_text(const Event& event) {
    std::string out;
    append_plain_text(out, event);
    return out;
}

}  // namespace vantiro::diag
