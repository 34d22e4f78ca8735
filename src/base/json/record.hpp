#pragma once
// Records: a struct declares its JSON fields once and gets its reader and
// writer from them.
//
//   struct ConnectionDefinition {
//       std::string source_node, source_output, target_node, target_input;
//       static constexpr std::string_view json_name = "ConnectionDefinition";
//       static constexpr auto json_fields() {
//           using S = ConnectionDefinition;
//           return std::tuple{field("source_node", &S::source_node), ...};
//       }
//   };
//
// Reading follows one rule set for every record. The record is a JSON object
// (members in any order, unknown members skipped, a member given twice
// refused, every field without a default required; an absent optional field
// reads as none) or an array of its fields in declaration order (too few:
// "invalid length {n}, expected struct {Name} with {N} elements"; one too
// many: "trailing characters"). Writing gives an object with the members in
// declaration order and no white space.
//
// A record whose fields all read from simdjson's tape (see tape.hpp) reads
// whole texts from it, by the same rules; any text the tape read does not
// take goes to the pull reader, so values and errors stay the pull reader's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"

namespace vantiro::base::json {

enum FieldFlag : std::uint8_t {
    kRequired = 0,
    // Absent (in either form) keeps the value of a default-constructed record.
    kDefault = 1,
    // An empty optional is left out when writing.
    kSkipIfNone = 2,
};

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
    std::uint8_t flags;
    using Class = C;
    using Member = M;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, std::uint8_t flags = kRequired) {
    return {name, member, flags};
}

template <class T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
    for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple, std::size_t... I>
constexpr bool all_tape_readable(std::index_sequence<I...>) {
    return (TapeReadable<typename std::tuple_element_t<I, Tuple>::Member> && ...);
}
// Whether every field of a record reads from a tape.
template <class T>
constexpr bool fields_tape_readable() {
    using Fields = decltype(T::json_fields());
    return all_tape_readable<Fields>(std::make_index_sequence<std::tuple_size_v<Fields>>{});
}
}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
    using Fields = decltype(T::json_fields());
    static constexpr std::size_t kCount = std::tuple_size_v<Fields>;

    // "struct {Name}", or "struct variant {Enum}::{Name}" for the variant of
    // a tagged union.
    static const std::string& expecting() {
        static const std::string text = [] {
            if constexpr (requires { T::json_enum; }) {
                return fmt::format("struct variant {}::{}", T::json_enum, T::json_name);
            } else {
                return fmt::format("struct {}", T::json_name);
            }
        }();
        return text;
    }
    static const std::string& expecting_elements() {
        static const std::string text =
            fmt::format("{} with {} element{}", expecting(), kCount, kCount == 1 ? "" : "s");
        return text;
    }
    // Records that refuse members they do not know.
    static constexpr bool kDenyUnknown = [] {
        if constexpr (requires { T::json_deny_unknown_fields; }) {
            return T::json_deny_unknown_fields;
        } else {
            return false;
        }
    }();
    static JsonError unknown_member(std::string_view key) {
        std::vector<std::string_view> names;
        detail::for_each_field(T::json_fields(), [&](const auto& f, auto) { names.push_back(f.name); });
        return unknown_field(key, names);
    }

    static JResult<T> read(Reader& r) {
        int c = r.parse_whitespace();
        if (c < 0) return unexpected(r.peek_error(msg::eof_value));
        if (c != '[' && c != '{') return unexpected(r.fix_position(r.peek_invalid_type(expecting())));
        if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
        // The visit's result is the one returned: a record of many texts is
        // not moved once more through a default-built placeholder.
        JResult<T> value = c == '[' ? visit_seq(r) : visit_map(r);
        auto end = c == '[' ? r.end_seq() : r.end_map();
        if (value && !end) return unexpected(r.fix_position(std::move(end.error())));
        if (!value) return unexpected(r.fix_position(std::move(value.error())));
        return value;
    }

    // A whole text, from simdjson's tape where it takes the text.
    static JResult<T> read_document(std::string_view text)
        requires(detail::fields_tape_readable<T>())
    {
        if (text.size() >= Tape::kMinBytes) {
            T obj{};
            if (read_tape_document(text, [&obj](Tape& t) { return read_tape(t, obj); })) return obj;
        }
        return read_whole_document<T>(text);
    }

    // Reads the record at the cursor by the rules above; false wherever the
    // pull reader would refuse it.
    static bool read_tape(Tape& t, T& obj)
        requires(detail::fields_tape_readable<T>())
    {
        const auto fields = T::json_fields();
        const char c = t.type();
        if (c != '{' && c != '[') return false;
        const std::size_t close = t.close_at(t.pos());
        if (!t.enter()) return false;
        bool ok = true;
        if (c == '{') {
            bool seen[kCount > 0 ? kCount : 1] = {};
            while (ok && t.pos() < close) {
                std::string_view k = t.take_string();
                std::size_t index = kCount;
                detail::for_each_field(fields, [&](const auto& f, auto i) {
                    if (index == kCount && f.name == k) index = i;
                });
                if (index == kCount) {
                    if constexpr (kDenyUnknown) return false;
                    t.skip();
                    continue;
                }
                if (seen[index]) return false;
                seen[index] = true;
                detail::for_each_field(fields, [&](const auto& f, auto i) {
                    using M = typename std::remove_cvref_t<decltype(f)>::Member;
                    if (i == index) ok = Codec<M>::read_tape(t, obj.*(f.member));
                });
            }
            detail::for_each_field(fields, [&](const auto& f, auto i) {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (seen[i] || (f.flags & kDefault)) return;
                if constexpr (!detail::is_optional<M>::value) ok = false;
            });
        } else {
            // Fields in declaration order; those past the last element must
            // have defaults, and no element may follow the last field.
            detail::for_each_field(fields, [&](const auto& f, auto) {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (!ok) return;
                if (t.pos() < close) {
                    ok = Codec<M>::read_tape(t, obj.*(f.member));
                } else if (!(f.flags & kDefault)) {
                    ok = false;
                }
            });
            if (t.pos() < close) ok = false;
        }
        if (!ok) return false;
        t.leave(close);
        return true;
    }

    // From a parsed document: an object's members are taken in their order
    // (a member given twice is still a duplicate); in the array form,
    // elements beyond the last field are "invalid length {n}, expected
    // fewer elements in array".
    static JResult<T> from_value(const JsonValue& v) { return from_parsed<false>(v); }
    // From the buffered content of a tagged union: elements beyond the last
    // field are "invalid length {n}, expected {k} elements in sequence".
    static JResult<T> from_content(const JsonValue& v) { return from_parsed<true>(v); }

    template <bool kContent>
    static JResult<T> from_parsed(const JsonValue& v) {
        const auto fields = T::json_fields();
        T obj{};
        if (v.kind() == JsonValue::Kind::Object) {
            bool seen[kCount > 0 ? kCount : 1] = {};
            for (const auto& member : v.as_object()) {
                // Named references, not a structured binding: the lambdas below capture them.
                const std::string& key = member.first;
                const JsonValue& item = member.second;
                JResult<Unit> step = Unit{};
                bool matched = false;
                detail::for_each_field(fields, [&](const auto& f, auto i) {
                    if (matched || f.name != key) return;
                    matched = true;
                    using M = typename std::remove_cvref_t<decltype(f)>::Member;
                    if (seen[i]) {
                        step = unexpected(duplicate_field(f.name));
                        return;
                    }
                    auto x = Codec<M>::from_value(item);
                    if (!x) {
                        step = unexpected(std::move(x.error()));
                        return;
                    }
                    obj.*(f.member) = std::move(*x);
                    seen[i] = true;
                });
                if (!step) return unexpected(std::move(step.error()));
                if constexpr (kDenyUnknown) {
                    if (!matched) return unexpected(unknown_member(key));
                }
            }
            JResult<Unit> missing = Unit{};
            detail::for_each_field(fields, [&](const auto& f, auto i) {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (!missing || seen[i] || (f.flags & kDefault)) return;
                if constexpr (detail::is_optional<M>::value) return;
                missing = unexpected(missing_field(f.name));
            });
            if (!missing) return unexpected(std::move(missing.error()));
            return obj;
        }
        if (v.kind() == JsonValue::Kind::Array) {
            const auto& items = v.as_array();
            JResult<Unit> step = Unit{};
            detail::for_each_field(fields, [&](const auto& f, auto i) {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (!step) return;
                if (i >= items.size()) {
                    if (!(f.flags & kDefault)) step = unexpected(invalid_length(i, expecting_elements()));
                    return;
                }
                auto x = Codec<M>::from_value(items[i]);
                if (!x) {
                    step = unexpected(std::move(x.error()));
                    return;
                }
                obj.*(f.member) = std::move(*x);
            });
            if (!step) return unexpected(std::move(step.error()));
            if (items.size() > kCount) {
                if constexpr (kContent) {
                    return unexpected(invalid_length(
                        items.size(), fmt::format("{} element{} in sequence", kCount, kCount == 1 ? "" : "s")));
                } else {
                    return unexpected(invalid_length(items.size(), "fewer elements in array"));
                }
            }
            return obj;
        }
        return unexpected(invalid_type(v.unexpected(), expecting()));
    }

    static void write(std::string& out, const T& v) {
        out += '{';
        bool first = true;
        write_fields(out, v, first);
        out += '}';
    }

    // The members without braces, each preceded by "," unless first.
    static void write_fields(std::string& out, const T& v, bool& first) {
        detail::for_each_field(T::json_fields(), [&](const auto& f, auto) {
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            const M& m = v.*(f.member);
            if constexpr (detail::is_optional<M>::value) {
                if ((f.flags & kSkipIfNone) && !m) return;
            }
            if (!first) out += ',';
            first = false;
            write_string(out, f.name);
            out += ':';
            Codec<M>::write(out, m);
        });
    }

private:
    static JResult<T> visit_map(Reader& r) {
        T obj{};
        bool seen[kCount > 0 ? kCount : 1] = {};
        const auto fields = T::json_fields();
        while (true) {
            auto key = r.next_key();
            if (!key) return unexpected(std::move(key.error()));
            if (!*key) break;
            std::string_view k = **key;
            std::size_t index = kCount;
            detail::for_each_field(fields, [&](const auto& f, auto i) {
                if (index == kCount && f.name == k) index = i;
            });
            if (index == kCount) {
                if constexpr (kDenyUnknown) return unexpected(unknown_member(k));
                if (auto c = r.parse_object_colon(); !c) return unexpected(std::move(c.error()));
                if (auto s = r.skip_value(); !s) return unexpected(std::move(s.error()));
                continue;
            }
            JResult<Unit> step = Unit{};
            detail::for_each_field(fields, [&](const auto& f, auto i) {
                if (i != index) return;
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (seen[i]) {
                    step = unexpected(duplicate_field(f.name));
                    return;
                }
                if (auto c = r.parse_object_colon(); !c) {
                    step = unexpected(std::move(c.error()));
                    return;
                }
                auto v = Codec<M>::read(r);
                if (!v) {
                    step = unexpected(std::move(v.error()));
                    return;
                }
                obj.*(f.member) = std::move(*v);
                seen[i] = true;
            });
            if (!step) return unexpected(std::move(step.error()));
        }
        JResult<Unit> missing = Unit{};
        detail::for_each_field(fields, [&](const auto& f, auto i) {
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            if (!missing || seen[i]) return;
            if (f.flags & kDefault) return;
            if constexpr (detail::is_optional<M>::value) return;
            missing = unexpected(missing_field(f.name));
        });
        if (!missing) return unexpected(std::move(missing.error()));
        return obj;
    }

    static JResult<T> visit_seq(Reader& r) {
        T obj{};
        JResult<Unit> step = Unit{};
        bool ended = false;
        detail::for_each_field(T::json_fields(), [&](const auto& f, auto i) {
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            if (!step || ended) {
                if (step && ended && !(f.flags & kDefault)) {
                    step = unexpected(invalid_length(i, expecting_elements()));
                }
                return;
            }
            auto more = r.next_element();
            if (!more) {
                step = unexpected(std::move(more.error()));
                return;
            }
            if (!*more) {
                ended = true;
                if (!(f.flags & kDefault)) step = unexpected(invalid_length(i, expecting_elements()));
                return;
            }
            auto v = Codec<M>::read(r);
            if (!v) {
                step = unexpected(std::move(v.error()));
                return;
            }
            obj.*(f.member) = std::move(*v);
        });
        if (!step) return unexpected(std::move(step.error()));
        return obj;
    }
};

}  // namespace vantiro::base::json
