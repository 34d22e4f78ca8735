// StringOperationsNode: splits, joins, searches, slices, indexes and pads
// texts.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"

namespace vantiro::core {
namespace {

// Runs one text operation per execution, chosen by name in the `operation` input. execute_node
// hands the inputs to string_operation, which resolves the name to an Op, fetches and checks the
// inputs that operation needs, and passes them to a helper such as split or pad. Positions for
// substring and char_at count characters, found by walking the UTF-8 text through next_char, while
// length and pad widths count bytes. Join and pad can outgrow their inputs, so these two check
// kMaxResultTextBytes.
constexpr std::string_view kTypeName = "StringOperationsNode";

// The values are positions in kOperations, because string_operation casts the looked-up index
// straight to Op: "substring" is entry 5 and Op::Substring is 5. A new operation must go to the
// same place in both lists.
enum class Op : std::size_t { Split, Join, Contains, StartsWith, EndsWith, Substring, Length, CharAt, PadLeft, PadRight };
constexpr std::array<std::string_view, 10> kOperations = {"split",     "join",   "contains", "starts_with",
                                                          "ends_with", "substring", "length", "char_at",
                                                          "pad_left",  "pad_right"};

// Which inputs are needed depends on the operation, so string_operation checks them once that is
// known; join, for one, needs `array` and `delimiter` and does not read `text`.
std::vector<ParamDef> input_ports() {
    using nodes::port;
    const auto str = ParamType::of(ParamKind::String);
    const auto integer = ParamType::of(ParamKind::Integer);
    return {
        port("text", str, false, {}, "The text to operate on"),
        port("operation", str, true, {}, "The operation to perform"),
        port("delimiter", str, false, {}, "Delimiter for split/join"),
        port("pattern", str, false, {}, "Pattern for contains/starts_with/ends_with"),
        port("start", integer, false, {}, "Start index for substring"),
        port("end", integer, false, {}, "End index for substring"),
        port("index", integer, false, {}, "Character index for char_at"),
        port("width", integer, false, {}, "Width for pad_left/pad_right"),
        port("pad_char", str, false, {}, "Padding character (default space)"),
        port("array", ParamType::array_of(ParamKind::Any), false, {}, "Array input for join operation"),
    };
}

// Any, because split yields an array, the pattern tests a boolean, length an integer and the rest
// a text.
std::vector<ParamDef> output_ports() {
    return {nodes::port("result", ParamType::of(ParamKind::Any), false, {},
                        "String or other value depending on operation")};
}

NodeError too_large() {
    return NodeError::resource_limit("result text size", fmt::format("{} bytes", kMaxResultTextBytes));
}

// End of the character (Unicode scalar value) starting at byte `at`; an
// ill-formed byte sequence counts as one character.
std::size_t next_char(std::string_view text, std::size_t at) { return base::utf8_next(text, at).end; }

// Byte offset of character position `pos`, or text.size() when the text has
// fewer characters; `chars` receives the characters walked.
std::size_t char_offset(std::string_view text, std::size_t pos, std::size_t& chars) {
    std::size_t i = 0;
    chars = 0;
    // Stops at whichever comes first, the wanted position or the end of the text. In "aéb", with a
    // two-byte é, position 2 walks bytes 0 to 1 and 1 to 3 and returns offset 3.
    while (i < text.size() && chars < pos) {
        i = next_char(text, i);
        ++chars;
    }
    return i;
}

Value split(std::string_view text, std::string_view delimiter) {
    ValueArray pieces;
    // Tested before the delimiter, so an empty text gives one empty piece even when the delimiter
    // is empty too.
    if (text.empty()) {
        pieces.emplace_back(std::string_view{});
    } else if (delimiter.empty()) {
        // The empty delimiter matches at every character boundary, both ends
        // included.
        pieces.emplace_back(std::string_view{});
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t e = next_char(text, i);
            pieces.emplace_back(text.substr(i, e - i));
            i = e;
        }
        pieces.emplace_back(std::string_view{});
    } else {
        std::size_t from = 0;
        // The search resumes after each match, so matches do not overlap: "aaa" split by "aa"
        // gives "" and "a". Neighbouring delimiters leave an empty piece between them.
        for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
             at = text.find(delimiter, from)) {
            pieces.emplace_back(text.substr(from, at - from));
            from = at + delimiter.size();
        }
        // The rest after the last match is added even when empty, so "a,b," gives "a", "b" and "".
        // Without a match it is the whole text.
        pieces.emplace_back(text.substr(from));
    }
    return Value(std::move(pieces));
}

// The text an array element contributes to "join": a String as it is stored,
// anything else in its display form.
void append_join_item(std::string& out, const Value& item) {
    if (item.is_string()) out.append(item.as_string());
    else item.append_text(out);
}

NodeResult join(const ValueArray& items, std::string_view delimiter) {
    // The delimiters alone may be far larger than the elements.
    std::size_t delimiters = 0;
    // Testing for more than one item keeps size() - 1 from wrapping round on an empty array, which
    // joins to an empty text.
    if (items.size() > 1 && __builtin_mul_overflow(items.size() - 1, delimiter.size(), &delimiters)) {
        return base::unexpected(too_large());
    }
    if (delimiters > kMaxResultTextBytes) return base::unexpected(too_large());
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out.append(delimiter);
        append_join_item(out, items[k]);
        // Checked after each element, because the display form of a non-string item has no known
        // size before it is appended.
        if (out.size() > kMaxResultTextBytes) return base::unexpected(too_large());
    }
    return nodes::result_map(Value(SharedText(out)));
}

// Characters from `start` up to, not including, `end` (the end of the text
// when `end` is not given or out of range).
Value substring(std::string_view text, std::int64_t start, std::optional<std::int64_t> end) {
    std::size_t n = 0;
    // No text reaches SIZE_MAX characters, so this walks to the end and leaves the character count
    // in `n`.
    char_offset(text, SIZE_MAX, n);
    // For "hello", start 1 and end 3 give "el"; end 99 or -1 falls back to n = 5 and gives "ello".
    // A start at or past the resulting end gives an empty text, not an error.
    const std::size_t e = end && *end >= 0 && static_cast<std::uint64_t>(*end) <= n ? static_cast<std::size_t>(*end) : n;
    if (start < 0 || static_cast<std::uint64_t>(start) >= e) return Value(std::string_view{});
    std::size_t walked = 0;
    const std::size_t from = char_offset(text, static_cast<std::size_t>(start), walked);
    std::size_t i = from;
    // Continues from the start offset for the remaining e - start characters, so the part before
    // it is not walked again.
    for (std::size_t k = static_cast<std::size_t>(start); k < e; ++k) i = next_char(text, i);
    return Value(text.substr(from, i - from));
}

Value char_at(std::string_view text, std::int64_t index) {
    if (index < 0) return Value(std::string_view{});
    std::size_t walked = 0;
    const std::size_t at = char_offset(text, static_cast<std::size_t>(index), walked);
    // Covers both an index past the last character and an empty text; the answer is an empty text,
    // as for a negative index.
    if (at >= text.size()) return Value(std::string_view{});
    return Value(text.substr(at, next_char(text, at) - at));
}

// Pads to `width` counted in bytes of the text: each missing byte is made up
// by one pad character, whatever the pad character's own size.
NodeResult pad(const Value& text_value, std::int64_t width, std::optional<std::string_view> pad_char, bool left) {
    const std::string_view text = text_value.as_string();
    // The sign is tested before the cast, since -1 as unsigned would look like a huge width. A
    // text that is already wide enough is returned as the value it came in.
    if (width < 0 || static_cast<std::uint64_t>(width) <= text.size()) return nodes::result_map(text_value);
    // Only the first character of `pad_char` is used; a missing or empty one means a space.
    const std::string_view fill =
        pad_char && !pad_char->empty() ? pad_char->substr(0, next_char(*pad_char, 0)) : std::string_view(" ");
    const auto missing = static_cast<std::uint64_t>(width) - text.size();
    std::size_t total = 0;
    // Computes the exact final size before anything is allocated. Padding the two-byte "ab" to
    // width 5 with a two-byte character means 3 missing, 3 * 2 + 2 = 8 bytes in total.
    if (__builtin_mul_overflow(missing, fill.size(), &total) || __builtin_add_overflow(total, text.size(), &total) ||
        total > kMaxResultTextBytes) {
        return base::unexpected(too_large());
    }
    std::string out;
    out.reserve(total);
    if (!left) out.append(text);
    for (std::uint64_t k = 0; k < missing; ++k) out.append(fill);
    if (left) out.append(text);
    return nodes::result_map(Value(SharedText(out)));
}

NodeResult string_operation(const ValueMap& inputs) {
    auto op_index = nodes::require_operation(inputs, kOperations);
    if (!op_index) return base::unexpected(std::move(op_index.error()));
    const auto op = static_cast<Op>(*op_index);

    // Join is handled ahead of the switch because it works on `array`; the check for `text` below
    // would otherwise refuse inputs that lack one.
    if (op == Op::Join) {
        auto array = nodes::require_array(inputs, "array");
        if (!array) return base::unexpected(std::move(array.error()));
        auto delimiter = nodes::require_string(inputs, "delimiter");
        if (!delimiter) return base::unexpected(std::move(delimiter.error()));
        return join(**array, *delimiter);
    }

    // Every other operation reads `text` first.
    auto text_value = nodes::require(inputs, "text");
    if (!text_value) return base::unexpected(std::move(text_value.error()));
    if (!(*text_value)->is_string()) return base::unexpected(nodes::invalid_kind("text", "string", *text_value));
    const Value& text_v = **text_value;
    const std::string_view text = text_v.as_string();

    switch (op) {
    case Op::Split: {
        auto delimiter = nodes::require_string(inputs, "delimiter");
        if (!delimiter) return base::unexpected(std::move(delimiter.error()));
        return nodes::result_map(split(text, *delimiter));
    }
    case Op::Contains:
    case Op::StartsWith:
    case Op::EndsWith: {
        auto pattern = nodes::require_string(inputs, "pattern");
        if (!pattern) return base::unexpected(std::move(pattern.error()));
        // An empty pattern passes all three tests, even on an empty text.
        const bool found = op == Op::Contains     ? text.find(*pattern) != std::string_view::npos
                           : op == Op::StartsWith ? text.starts_with(*pattern)
                                                  : text.ends_with(*pattern);
        return nodes::result_map(Value(found));
    }
    case Op::Substring: {
        auto start = nodes::require_integer(inputs, "start");
        if (!start) return base::unexpected(std::move(start.error()));
        return nodes::result_map(substring(text, *start, nodes::optional_integer(inputs, "end")));
    }
    // The length is in bytes, so a two-byte é counts as 2 although char_at treats it as one
    // position.
    case Op::Length: return nodes::result_map(Value(static_cast<std::int64_t>(text.size())));
    case Op::CharAt: {
        auto index = nodes::require_integer(inputs, "index");
        if (!index) return base::unexpected(std::move(index.error()));
        return nodes::result_map(char_at(text, *index));
    }
    case Op::PadLeft:
    case Op::PadRight: {
        auto width = nodes::require_integer(inputs, "width");
        if (!width) return base::unexpected(std::move(width.error()));
        return pad(text_v, *width, nodes::optional_string(inputs, "pad_char"), op == Op::PadLeft);
    }
    case Op::Join: break;  // handled above
    }
    // Each Op value returns before this point, Join included, so this only answers an index
    // outside the enum.
    return base::unexpected(NodeError::internal("unhandled string operation"));
}

// `inputs` is taken by value and so lives in the coroutine frame, which keeps the string views
// that string_operation takes from it valid until the result is built.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { co_return string_operation(inputs); }

}  // namespace

// `never_waits` agrees with execute_node, which contains no co_await; the two have to change
// together.
std::unique_ptr<NodeFactory> make_string_operations_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "String utility operations",
        .category = "transform",
        .tags = {"transform", "string", "utility"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
