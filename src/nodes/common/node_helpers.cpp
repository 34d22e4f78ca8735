/*
 * Reads typed values out of node inputs and configuration, and turns values, paths and exceptions
 * into the texts and errors that nodes report. The optional readers treat a value of the wrong
 * type as absent, while the required ones return a NodeError naming the input. The text helpers
 * work on Unicode characters, not bytes. Nothing here keeps state between calls.
 */
#include "nodes/common/node_helpers.hpp"

#include <array>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/crypto/secret.hpp"
#include "base/fs/file_access.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "core/error_source.hpp"
#include "core/value_debug.hpp"
#include "core/value_json.hpp"

namespace vantiro::nodes {

// Only a null pointer counts as missing; a Value that holds Null passes. The result is the
// caller's own pointer, so it is valid only as long as the map it came from.
NodeOutcome<const Value*> require_present(const Value* value, std::string_view name) {
    if (value == nullptr) return base::unexpected(NodeError::missing_input(std::string(name)));
    return value;
}

// A value of another type is reported as missing too, not as invalid. An empty string is accepted.
NodeOutcome<std::string> get_required_string(const ValueMap& inputs, std::string_view key) {
    const Value* v = inputs.find(key);
    if (v == nullptr || !v->is_string()) return base::unexpected(NodeError::missing_input(std::string(key)));
    return std::string(v->as_string());
}

std::optional<std::string> get_optional_string(const ValueMap& inputs, std::string_view key) {
    const Value* v = inputs.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

// Nothing is converted: a Float or a numeric string gives no value.
std::optional<std::int64_t> get_optional_integer(const ValueMap& inputs, std::string_view key) {
    const Value* v = inputs.find(key);
    if (v == nullptr || !v->is_int()) return std::nullopt;
    return v->as_int();
}

// Members that are not strings are skipped without an error. An object with no string members
// gives an empty list, which differs from the nothing returned for a non-object.
std::optional<std::vector<std::pair<std::string, std::string>>> string_env_entries(const Value* value) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : value->as_object()) {
        if (v.is_string()) out.emplace_back(std::string(k.view()), std::string(v.as_string()));
    }
    return out;
}

// Elements that are not strings are skipped: ["read", 5, "write"] gives "read write". An array
// without strings gives nothing.
std::optional<std::string> join_scopes(const Value* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::string out;
    // Tracked apart from the text because an empty string is an element too: [""] gives an empty
    // text, not nothing.
    bool any = false;
    for (const Value& v : value->as_array()) {
        if (!v.is_string()) continue;
        if (any) out.push_back(' ');
        out.append(v.as_string());
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

// 16 random bytes encode to 24 base64 characters, two of them padding, so the token has 22. With
// '+' and '/' swapped for '-' and '_', it can stand in a URL query without percent-encoding.
std::string random_state_token() {
    std::array<std::uint8_t, 16> raw{};
    base::crypto::random_bytes(raw);
    std::string text = base::base64_encode(raw);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

namespace {
// Converts the whole text at once, since case mapping may depend on neighbouring letters and
// change the length: "ß" becomes "SS". ICU takes a 32-bit length, so the text must be shorter than
// 2^31 bytes.
template <class Map>
std::string unicode_cased(std::string_view text, Map map) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

// A missing key or a value that is not an integer gives the fallback; only a negative integer is
// an error.
NodeOutcome<std::uint64_t> config_count(const ValueMap& config, std::string_view key, std::uint64_t fallback) {
    const Value* v = config.find(key);
    if (!v || !v->is_int()) return fallback;
    // Must come before the cast, which would turn -1 into 18446744073709551615.
    if (v->as_int() < 0) {
        return base::unexpected(
            NodeError::invalid_input(std::string(key), "a non-negative integer", std::to_string(v->as_int())));
    }
    return static_cast<std::uint64_t>(v->as_int());
}

// Counts the changes from white space to other characters, so runs of spaces and spaces at the
// ends add nothing: "  a  b " gives 2.
std::int64_t count_words(std::string_view text) {
    std::int64_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = base::utf8_next(text, at);
        const bool space = base::is_white_space(ch.code);
        if (!space && !in_word) ++words;
        in_word = !space;
        at = ch.end;
    }
    return words;
}

// The root locale keeps the result independent of the machine's language settings; under Turkish
// rules "I" would become a dotless i.
std::string unicode_lower(std::string_view text) {
    return unicode_cased(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string unicode_upper(std::string_view text) {
    return unicode_cased(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string value_debug_text(const Value& value) { return core::value_debug(value, base::QuoteEscapes::Controls); }

// The key is fixed: this reads "user_data" and no other input. Unlike the string readers, it tells
// a missing value from one of the wrong type.
NodeOutcome<ValueMap> object_input(const ValueMap& inputs) {
    const Value* v = inputs.find("user_data");
    if (v == nullptr) return base::unexpected(NodeError::missing_input("user_data"));
    if (!v->is_object()) {
        return base::unexpected(NodeError::invalid_input("user_data", "Object", value_debug_text(*v)));
    }
    return v->as_object();
}

// Null, Bytes, arrays and objects are refused, and the error carries their debug text.
NodeOutcome<std::string> argument_text(const Value& value, std::string_view name) {
    switch (value.kind()) {
    case core::ValueKind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case core::ValueKind::Integer: return std::to_string(value.as_int());
    case core::ValueKind::Float: return base::plain_float_text(value.as_float());
    case core::ValueKind::String: return std::string(value.as_string());
    default:
        return base::unexpected(
            NodeError::invalid_input(std::string(name), "string or scalar", value_debug_text(value)));
    }
}

void value_to_json_text(const Value& value, std::string& out) { core::write_value_json(out, value); }

NodeOutcome<std::filesystem::path> guarded_path(std::string_view path, std::string_view name) {
    auto checked = base::fs::check_file_access(path);
    if (!checked) {
        return base::unexpected(NodeError::invalid_input(
            std::string(name), fmt::format("a path inside the allowed file roots ({})", base::fs::kFileRootsVariable),
            std::string(path)));
    }
    // Hands back the path the check produced, not the text passed in, so callers should open this
    // one.
    return std::move(*checked);
}

// The text is used twice: in the message after the colon, and as the source attached to the error.
NodeError io_failure(std::string message, std::string text) {
    auto source = std::make_shared<core::TextErrorSource>(text);
    return NodeError::execution_failed(fmt::format("{}: {}", message, text), std::move(source));
}

// `failure` must hold an exception, since rethrowing a null pointer is undefined. Rethrowing is
// the way to reach its text; a thrown object not derived from std::exception keeps the default
// text. With `what` "hash" and the text "disk full", the message reads "hash task failed: disk
// full".
NodeError task_failed(std::string_view what, const std::exception_ptr& failure) {
    std::string text = "background task failed";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return io_failure(fmt::format("{} task failed", what), std::move(text));
}

}  // namespace vantiro::nodes
