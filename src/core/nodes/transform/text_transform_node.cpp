// TextTransformNode: changes one text (case, trimming, reversal, repetition,
// literal replacement) or measures it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "base/text/utf8.hpp"
#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"

namespace vantiro::core {
namespace {

// Applies one named transformation to the `text` input, or measures it. execute_node passes the
// inputs to transform_text, which checks `text`, then the operation, then the inputs that only
// some operations use. Case mapping, repeat and replace can fail, so they return an InputResult
// that the `wrap` lambda turns into the node's result or error; the other operations give their
// value directly. Repeat and replace work out the final size before allocating, whereas case
// mapping is bound by ICU's 32-bit lengths instead.
constexpr std::string_view kTypeName = "TextTransformNode";

// transform_text casts the index found for kOperations to Op, so both lists need the same order:
// "repeat" is entry 7 and Op::Repeat is 7.
enum class Op : std::size_t { Uppercase, Lowercase, Trim, TrimStart, TrimEnd, Reverse, Length, Repeat, Replace };
constexpr std::array<std::string_view, 9> kOperations = {
    "uppercase", "lowercase", "trim", "trim_start", "trim_end", "reverse", "length", "repeat", "replace"};

std::vector<ParamDef> input_ports() {
    using nodes::port;
    const auto str = ParamType::of(ParamKind::String);
    return {
        port("text", str, true, {}, "The text to transform"),
        port("operation", str, true, {}, "The operation to perform"),
        port("count", ParamType::of(ParamKind::Integer), false, {}, "Repeat count (for repeat operation)"),
        port("pattern", str, false, {}, "Literal pattern (for replace operation)"),
        port("replacement", str, false, {}, "Replacement text (for replace operation)"),
    };
}

std::vector<ParamDef> output_ports() {
    return {nodes::port("result", ParamType::of(ParamKind::Any), false, {}, "The transformed text")};
}

NodeError too_large() {
    return NodeError::resource_limit("result text size", fmt::format("{} bytes", kMaxResultTextBytes));
}

// One character (Unicode scalar value) of `text` starting at byte `at`: its
// end and its code point, negative for an ill-formed sequence, which counts
// as one character and is kept as it is.
using base::utf8_next;

// Must step through the text exactly as the copying loop in replace does, since replace sizes its
// result for an empty pattern from this count.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i = utf8_next(text, i).end) ++n;
    return n;
}

// Characters in reverse order; each is copied to the mirrored place.
std::string reverse(std::string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t e = utf8_next(text, i).end;
        // A character ending at byte `e` goes to size - e, with its own bytes in their old order.
        // In "aé" (3 bytes) the a moves to offset 2 and the two-byte é to offset 0.
        text.copy(out.data() + (text.size() - e), e - i, i);
        i = e;
    }
    return out;
}

// A result of `total` bytes built from `input`: refused when it grows beyond
// the limit.
bool too_big(std::size_t total, std::string_view input) {
    // An input already above the limit may still be changed as long as the result is no longer
    // than the input.
    return total > kMaxResultTextBytes && total > input.size();
}

// Full Unicode case mapping, the same in every locale (root locale), with the
// final-sigma rule when lower-casing.
nodes::InputResult<std::string> map_case(std::string_view text, bool upper) {
    // ICU measures texts in 32-bit lengths.
    const auto limit_error = [] {
        return NodeError::resource_limit("case-mapped text size", fmt::format("{} bytes", INT32_MAX));
    };
    // Has to come before the casts to int32_t below, which could not hold a larger size.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return base::unexpected(limit_error());
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the map on each way out of the function; when opening failed it holds
    // null and the closer is not called.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) {
        return base::unexpected(NodeError::internal(fmt::format("case mapping unavailable: {}", u_errorName(status))));
    }
    const auto run = [&](std::string& out) {
        // ICU functions return at once when the status they are given is already a failure, so
        // without this reset the second run would do nothing.
        status = U_ZERO_ERROR;
        const auto f = upper ? &ucasemap_utf8ToUpper : &ucasemap_utf8ToLower;
        return f(map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                 static_cast<std::int32_t>(text.size()), &status);
    };
    // Most texts keep their length; otherwise ICU reports the size needed.
    std::string out(text.size(), '\0');
    std::int32_t n = run(out);
    // Here `n` is the full size needed, so one retry is enough. Upper-casing U+0390, for example,
    // turns 2 bytes into 6.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        n = run(out);
    }
    // Tested before the general check, because U_FAILURE is true for these codes as well and would
    // report an internal error instead of a size limit.
    if (status == U_BUFFER_OVERFLOW_ERROR || status == U_INDEX_OUTOFBOUNDS_ERROR) {
        return base::unexpected(limit_error());
    }
    if (U_FAILURE(status)) {
        return base::unexpected(NodeError::internal(fmt::format("case mapping failed: {}", u_errorName(status))));
    }
    // Drops the unused tail when the result is shorter, as when the three-byte Kelvin sign U+212A
    // is lowered to the one-byte k.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Expects a count of zero or more; transform_text refuses negative ones, which the cast would turn
// into huge numbers.
nodes::InputResult<std::string> repeat(std::string_view text, std::int64_t count) {
    const auto n = static_cast<std::uint64_t>(count);
    std::string out;
    // Also keeps the division below from dividing by zero. Dividing the limit avoids an
    // overflowing product: with 3 bytes of text, 357913941 copies are accepted and one more is
    // refused.
    if (text.empty() || n == 0) return out;
    // More than one copy always outgrows the text.
    if (n > 1 && n > kMaxResultTextBytes / text.size()) return base::unexpected(too_large());
    out.reserve(text.size() * n);
    for (std::uint64_t k = 0; k < n; ++k) out.append(text);
    return out;
}

// Every non-overlapping occurrence of `pattern`, left to right, replaced by
// `replacement`. An empty pattern matches at every character boundary: before
// each character and after the last.
nodes::InputResult<std::string> replace(std::string_view text, std::string_view pattern,
                                        std::string_view replacement) {
    // Measure first, so that an oversized result is refused before it is built.
    std::size_t matches = 0;
    // The count is one more than the characters: replacing "" by "-" in "ab" makes 3 matches and
    // gives "-a-b-".
    if (pattern.empty()) {
        matches = count_chars(text) + 1;
    } else {
        for (std::size_t at = text.find(pattern); at != std::string_view::npos;
             at = text.find(pattern, at + pattern.size())) {
            ++matches;
        }
    }
    std::size_t added = 0;
    std::size_t total = 0;
    // Matches do not overlap, so the subtraction cannot go below zero. For "a.b.c" with "."
    // replaced by "--", 2 matches add 4 bytes and the total is 5 - 2 + 4 = 7.
    if (__builtin_mul_overflow(matches, replacement.size(), &added) ||
        __builtin_add_overflow(text.size() - matches * pattern.size(), added, &total) || too_big(total, text)) {
        return base::unexpected(too_large());
    }
    std::string out;
    out.reserve(total);
    if (pattern.empty()) {
        // One replacement goes before the text and one after each character, so an empty text
        // becomes just the replacement.
        out.append(replacement);
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t e = utf8_next(text, i).end;
            out.append(text.substr(i, e - i));
            out.append(replacement);
            i = e;
        }
        return out;
    }
    // This pass repeats the search steps of the counting pass, so the reserved size is exactly
    // what gets written.
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + pattern.size())) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + pattern.size();
    }
    // Copies what follows the last match; with no match `from` is still 0 and the whole text is
    // kept.
    out.append(text.substr(from));
    return out;
}

NodeResult transform_text(const ValueMap& inputs) {
    auto text = nodes::require_string(inputs, "text");
    if (!text) return base::unexpected(std::move(text.error()));
    auto op = nodes::require_operation(inputs, kOperations);
    if (!op) return base::unexpected(std::move(op.error()));

    const auto wrap = [](nodes::InputResult<std::string> r) -> NodeResult {
        if (!r) return base::unexpected(std::move(r.error()));
        return nodes::result_map(Value(SharedText(*r)));
    };
    const std::string_view t = *text;
    switch (static_cast<Op>(*op)) {
    case Op::Uppercase: return wrap(map_case(t, true));
    case Op::Lowercase: return wrap(map_case(t, false));
    // Trimming and reversing cannot lengthen the text, so they need neither a size check nor
    // `wrap`.
    case Op::Trim: return nodes::result_map(Value(base::trim_white_space(t)));
    case Op::TrimStart: return nodes::result_map(Value(base::trim_white_space_start(t)));
    case Op::TrimEnd: return nodes::result_map(Value(base::trim_white_space_end(t)));
    case Op::Reverse: return nodes::result_map(Value(reverse(t)));
    // Counts bytes, not the characters that reverse steps through.
    case Op::Length: return nodes::result_map(Value(static_cast<std::int64_t>(t.size())));
    case Op::Repeat: {
        auto count = nodes::require_integer(inputs, "count");
        if (!count) return base::unexpected(std::move(count.error()));
        if (*count < 0) {
            return base::unexpected(NodeError::invalid_input("count", "non-negative integer", fmt::format("{}", *count)));
        }
        return wrap(repeat(t, *count));
    }
    case Op::Replace: {
        auto pattern = nodes::require_string(inputs, "pattern");
        if (!pattern) return base::unexpected(std::move(pattern.error()));
        auto replacement = nodes::require_string(inputs, "replacement");
        if (!replacement) return base::unexpected(std::move(replacement.error()));
        return wrap(replace(t, *pattern, *replacement));
    }
    }
    return base::unexpected(NodeError::internal("unhandled text operation"));
}

// Owning `inputs` in the coroutine frame keeps the view of `text` valid while the transformation
// runs.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { co_return transform_text(inputs); }

}  // namespace

std::unique_ptr<NodeFactory> make_text_transform_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "String manipulation operations",
        .category = "transform",
        .tags = {"transform", "text", "string"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
