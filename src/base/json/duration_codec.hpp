/*
 * Converts a Duration to and from JSON, from text through read and from a parsed document through
 * from_value. read looks at the first character and hands the inside of the container to
 * read_members or read_elements, then closes the container itself. Both routes gather a 64-bit
 * seconds count and a 32-bit nanosecond count and finish in normalise, so they agree on carrying
 * and overflow.
 */
#pragma once
// JSON form of a Duration: {"secs":S,"nanos":N} or [S, N]. Only those two
// members are accepted; nanoseconds of a second or more carry into the
// seconds ("overflow deserializing Duration" when the seconds overflow).
#include <array>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/time/duration.hpp"

namespace vantiro::base::json {

// There is no read_tape here, so Duration is not TapeReadable, and lists, optionals and maps of it
// offer no tape reading either.
template <>
struct Codec<base::Duration> {
    static std::string_view expecting() { return "struct Duration"; }

    static JResult<base::Duration> read(Reader& r) {
        int c = r.parse_whitespace();
        if (c < 0) return unexpected(r.peek_error(msg::eof_value));
        // Placeholder that each branch below either overwrites or leaves by returning.
        JResult<base::Duration> value = base::Duration{};
        if (c == '{') {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            value = read_members(r);
            // The container is closed even after the members failed, pairing with enter_container.
            // An error from closing is kept only if there was none before, so the first error
            // wins.
            auto end = r.end_map();
            if (value && !end) value = unexpected(std::move(end.error()));
        } else if (c == '[') {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            value = read_elements(r);
            auto end = r.end_seq();
            if (value && !end) value = unexpected(std::move(end.error()));
        } else {
            value = unexpected(r.peek_invalid_type(expecting()));
        }
        if (!value) return unexpected(r.fix_position(std::move(value.error())));
        return value;
    }

    static JResult<base::Duration> from_value(const JsonValue& v) {
        std::optional<std::uint64_t> secs;
        std::optional<std::uint32_t> nanos;
        if (v.kind() == JsonValue::Kind::Object) {
            for (const auto& [k, item] : v.as_object()) {
                if (k == "secs") {
                    // A repeated field is an error, unlike in the map codec, where the last value
                    // wins.
                    if (secs) return unexpected(duplicate_field("secs"));
                    auto x = Codec<std::uint64_t>::from_value(item);
                    if (!x) return unexpected(std::move(x.error()));
                    secs = *x;
                } else if (k == "nanos") {
                    if (nanos) return unexpected(duplicate_field("nanos"));
                    auto x = Codec<std::uint32_t>::from_value(item);
                    if (!x) return unexpected(std::move(x.error()));
                    nanos = *x;
                } else {
                    return unexpected(unknown_field(k, kFields));
                }
            }
            if (!secs) return unexpected(missing_field("secs"));
            if (!nanos) return unexpected(missing_field("nanos"));
        } else if (v.kind() == JsonValue::Kind::Array) {
            const auto& items = v.as_array();
            // Length checks alternate with element conversion to keep the error order of
            // read_elements: a one-element list holding a string reports the wrong type of that
            // element, not the short length.
            if (items.size() < 1) return unexpected(invalid_length(0, expecting()));
            auto s = Codec<std::uint64_t>::from_value(items[0]);
            if (!s) return unexpected(std::move(s.error()));
            if (items.size() < 2) return unexpected(invalid_length(1, expecting()));
            auto n = Codec<std::uint32_t>::from_value(items[1]);
            if (!n) return unexpected(std::move(n.error()));
            if (items.size() > 2) return unexpected(invalid_length(items.size(), "fewer elements in array"));
            secs = *s;
            nanos = *n;
        } else {
            return unexpected(invalid_type(v.unexpected(), expecting()));
        }
        // Both optionals are set here, since each branch that reaches this point has filled them
        // or returned an error.
        return normalise(*secs, *nanos);
    }

    // Writes both fields as they stand, without carrying; the doubled braces are fmt's escape for
    // literal ones.
    static void write(std::string& out, const base::Duration& d) {
        fmt::format_to(std::back_inserter(out), "{{\"secs\":{},\"nanos\":{}}}", d.secs, d.nanos);
    }

private:
    static constexpr std::array<std::string_view, 2> kFields{"secs", "nanos"};

    // Carries whole seconds out of nanos: 1 s and 2500000000 ns become 3 s and 500000000 ns. A
    // 32-bit nanos gives a carry of at most 4.
    static JResult<base::Duration> normalise(std::uint64_t secs, std::uint32_t nanos) {
        std::uint64_t carry = nanos / 1'000'000'000u;
        // Compared before adding, because the unsigned sum would wrap silently. With seconds at
        // the maximum, 999999999 ns still fits and 1000000000 ns is an error.
        if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
            return unexpected(custom_error("overflow deserializing Duration"));
        }
        return base::Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
    }

    // Reads key, colon and value in turn until next_key reports the end of the object. Members may
    // come in either order, and the closing is left to read.
    static JResult<base::Duration> read_members(Reader& r) {
        std::optional<std::uint64_t> secs;
        std::optional<std::uint32_t> nanos;
        while (true) {
            auto key = r.next_key();
            if (!key) return unexpected(std::move(key.error()));
            if (!*key) break;
            std::string_view k = **key;
            if (k == "secs") {
                if (secs) return unexpected(duplicate_field("secs"));
                if (auto c = r.parse_object_colon(); !c) return unexpected(std::move(c.error()));
                auto x = Codec<std::uint64_t>::read(r);
                if (!x) return unexpected(std::move(x.error()));
                secs = *x;
            } else if (k == "nanos") {
                if (nanos) return unexpected(duplicate_field("nanos"));
                if (auto c = r.parse_object_colon(); !c) return unexpected(std::move(c.error()));
                auto x = Codec<std::uint32_t>::read(r);
                if (!x) return unexpected(std::move(x.error()));
                nanos = *x;
            } else {
                // An unknown key ends the reading at once, so its value is never parsed.
                return unexpected(unknown_field(k, kFields));
            }
        }
        // Absence can be judged only after the last key; seconds are checked first, so an empty
        // object reports "secs".
        if (!secs) return unexpected(missing_field("secs"));
        if (!nanos) return unexpected(missing_field("nanos"));
        return normalise(*secs, *nanos);
    }

    // Takes exactly two elements and stops after the second, leaving the rest of the array to
    // end_seq in read.
    static JResult<base::Duration> read_elements(Reader& r) {
        auto more = r.next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return unexpected(invalid_length(0, expecting()));
        auto s = Codec<std::uint64_t>::read(r);
        if (!s) return unexpected(std::move(s.error()));
        more = r.next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return unexpected(invalid_length(1, expecting()));
        auto n = Codec<std::uint32_t>::read(r);
        if (!n) return unexpected(std::move(n.error()));
        return normalise(*s, *n);
    }
};

}  // namespace vantiro::base::json
