#pragma once
// Tagged unions: a record whose JSON object carries its variant in a tag
// member ("kind" for most records of the engine).
//
//   struct Backoff {
//       std::variant<Fixed, Exponential, Linear> value;
//       static constexpr std::string_view json_enum_name = "Backoff";
//       static constexpr std::string_view json_tag = "kind";
//       static constexpr std::array<std::string_view, 3> json_variants{"fixed", "exponential", "linear"};
//   };
//
// Each alternative is a record (see record.hpp) that also names its union:
// `static constexpr std::string_view json_enum = "Backoff";` with `json_name`
// the variant name ("Fixed"), so its reader errors say
// "struct variant Backoff::Fixed". A variant without members has an empty
// field list.
//
// Written: the tag member first, then the variant's members. Read: an object
// (tag anywhere; the whole object is read first, then the tag picks the
// variant and the other members are read as the variant's record) or an
// array whose first element is the tag and whose other elements are the
// variant's fields. Errors: anything else is "invalid type: {}, expected
// internally tagged enum {Name}"; a missing tag "missing field `kind`"; an
// unknown tag "unknown variant `{}`, expected one of ..."; errors of the
// variant's own members carry no position of their own and take the place
// where the enclosing record ends.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json/record.hpp"

namespace vantiro::base::json {

template <class T>
concept JsonTaggedUnion = requires(T t) {
    { T::json_enum_name } -> std::convertible_to<std::string_view>;
    { T::json_tag } -> std::convertible_to<std::string_view>;
    T::json_variants;
    t.value.index();
};

template <JsonTaggedUnion T>
struct Codec<T> {
    using Variant = decltype(T::value);
    static constexpr std::size_t kCount = std::variant_size_v<Variant>;
    static_assert(kCount == std::tuple_size_v<std::remove_cvref_t<decltype(T::json_variants)>>,
                  "one tag text per alternative");

    static const std::string& expecting() {
        static const std::string text = fmt::format("internally tagged enum {}", T::json_enum_name);
        return text;
    }

    static JResult<T> read(Reader& r) {
        int c = r.parse_whitespace();
        if (c < 0) return unexpected(r.peek_error(msg::eof_value));
        std::size_t index = kCount;
        JsonValue content;
        JResult<Unit> step = Unit{};
        if (c == '{') {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            step = read_object(r, index, content);
            auto end = r.end_map();
            if (step && !end) step = unexpected(std::move(end.error()));
        } else if (c == '[') {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            step = read_array(r, index, content);
            auto end = r.end_seq();
            if (step && !end) step = unexpected(std::move(end.error()));
        } else {
            return unexpected(r.peek_invalid_type(expecting()));
        }
        if (!step) return unexpected(r.fix_position(std::move(step.error())));
        return from_tag_and_content(index, content);
    }

    static JResult<T> from_value(const JsonValue& v) {
        std::size_t index = kCount;
        JsonValue content;
        if (v.kind() == JsonValue::Kind::Object) {
            JsonValue::Object rest;
            bool seen = false;
            for (const auto& [k, item] : v.as_object()) {
                if (k == T::json_tag) {
                    if (seen) return unexpected(duplicate_field(T::json_tag));
                    seen = true;
                    auto i = tag_index_of(item);
                    if (!i) return unexpected(std::move(i.error()));
                    index = *i;
                } else {
                    rest.emplace_back(k, item);
                }
            }
            if (!seen) return unexpected(missing_field(T::json_tag));
            content = JsonValue::object(std::move(rest));
        } else if (v.kind() == JsonValue::Kind::Array) {
            const auto& items = v.as_array();
            if (items.empty()) return unexpected(missing_field(T::json_tag));
            auto i = tag_index_of(items[0]);
            if (!i) return unexpected(std::move(i.error()));
            index = *i;
            content = JsonValue::array(JsonValue::Array(items.begin() + 1, items.end()));
        } else {
            return unexpected(invalid_type(v.unexpected(), expecting()));
        }
        return from_tag_and_content(index, content);
    }

    static void write(std::string& out, const T& v) {
        out += '{';
        write_string(out, T::json_tag);
        out += ':';
        write_string(out, T::json_variants[v.value.index()]);
        bool first = false;
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                Codec<A>::write_fields(out, alt, first);
            },
            v.value);
        out += '}';
    }

private:
    static JResult<std::size_t> tag_index(std::string_view tag) {
        for (std::size_t i = 0; i < kCount; ++i) {
            if (T::json_variants[i] == tag) return i;
        }
        return unexpected(unknown_variant(tag, std::span<const std::string_view>(T::json_variants)));
    }

    static JResult<std::size_t> tag_index_of(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::String) return unexpected(invalid_type(v.unexpected(), "variant identifier"));
        return tag_index(v.as_string());
    }

    // The tag read straight from the text: errors point just past it.
    static JResult<std::size_t> read_tag(Reader& r) {
        auto s = r.read_str("variant identifier");
        if (!s) return unexpected(std::move(s.error()));
        auto i = tag_index(*s);
        if (!i) return unexpected(r.fix_position(std::move(i.error())));
        return i;
    }

    static JResult<Unit> read_object(Reader& r, std::size_t& index, JsonValue& content) {
        JsonValue::Object rest;
        bool seen = false;
        while (true) {
            auto key = r.next_key();
            if (!key) return unexpected(std::move(key.error()));
            if (!*key) break;
            if (**key == T::json_tag) {
                if (seen) return unexpected(duplicate_field(T::json_tag));
                seen = true;
                if (auto colon = r.parse_object_colon(); !colon) return colon;
                auto i = read_tag(r);
                if (!i) return unexpected(std::move(i.error()));
                index = *i;
                continue;
            }
            std::string k(**key);
            if (auto colon = r.parse_object_colon(); !colon) return colon;
            auto v = read_json_value(r);
            if (!v) return unexpected(std::move(v.error()));
            rest.emplace_back(std::move(k), std::move(*v));
        }
        if (!seen) return unexpected(missing_field(T::json_tag));
        content = JsonValue::object(std::move(rest));
        return Unit{};
    }

    static JResult<Unit> read_array(Reader& r, std::size_t& index, JsonValue& content) {
        auto more = r.next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return unexpected(missing_field(T::json_tag));
        auto i = read_tag(r);
        if (!i) return unexpected(std::move(i.error()));
        index = *i;
        JsonValue::Array rest;
        while (true) {
            auto next = r.next_element();
            if (!next) return unexpected(std::move(next.error()));
            if (!*next) break;
            auto v = read_json_value(r);
            if (!v) return unexpected(std::move(v.error()));
            rest.push_back(std::move(*v));
        }
        content = JsonValue::array(std::move(rest));
        return Unit{};
    }

    template <std::size_t I = 0>
    static JResult<T> from_tag_and_content(std::size_t index, const JsonValue& content) {
        if constexpr (I == kCount) {
            return unexpected(custom_error("internal error: tag index out of range"));
        } else {
            if (index != I) return from_tag_and_content<I + 1>(index, content);
            using A = std::variant_alternative_t<I, Variant>;
            auto alt = Codec<A>::from_content(content);
            if (!alt) return unexpected(std::move(alt.error()));
            T out{};
            out.value.template emplace<I>(std::move(*alt));
            return out;
        }
    }
};

}  // namespace vantiro::base::json
