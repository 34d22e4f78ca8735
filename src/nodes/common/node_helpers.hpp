#pragma once
// Small routines that the node library's families share: required-input
// checks, typed readers, fixed conversions and the guarded blocking job.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async/spawn.hpp"
#include "base/result.hpp"
#include "core/node_api/node.hpp"
#include "core/value.hpp"

namespace vantiro::nodes {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;

template <class T>
using NodeOutcome = base::Result<T, NodeError>;

// The value when present, else MissingInput with `name`.
NodeOutcome<const Value*> require_present(const Value* value, std::string_view name);

// The String under `key`, copied; absent or of another kind is MissingInput
// with the key (never InvalidInput).
NodeOutcome<std::string> get_required_string(const ValueMap& inputs, std::string_view key);
std::optional<std::string> get_optional_string(const ValueMap& inputs, std::string_view key);
std::optional<std::int64_t> get_optional_integer(const ValueMap& inputs, std::string_view key);

// The (name, text) pairs of an Object's String members in key order; other
// members are skipped. Nothing for an absent value or one of another kind.
std::optional<std::vector<std::pair<std::string, std::string>>> string_env_entries(const Value* value);

// A configuration count: absent or not an Integer gives `fallback`; a
// negative Integer is InvalidInput naming the key, never a huge count.
NodeOutcome<std::uint64_t> config_count(const ValueMap& config, std::string_view key, std::uint64_t fallback);

// The String elements of a non-empty Array joined by single spaces; nothing
// when there is none.
std::optional<std::string> join_scopes(const Value* value);

// 16 random bytes as URL-safe base64 without padding (22 characters).
std::string random_state_token();

// The `user_data` input as a map: absent is MissingInput, another kind
// InvalidInput expected "Object" with the value's debug form.
NodeOutcome<ValueMap> object_input(const ValueMap& inputs);

// One command argument as text: scalars in their plain form, anything else
// InvalidInput {name, "string or scalar", debug form}.
NodeOutcome<std::string> argument_text(const Value& value, std::string_view name);

// The number of maximal runs of characters without the Unicode White_Space
// property.
std::int64_t count_words(std::string_view text);

// Full Unicode lower-casing (names of formats, modes and actions).
std::string unicode_lower(std::string_view text);
// Full Unicode upper-casing (HTTP methods; "ß" becomes "SS").
std::string unicode_upper(std::string_view text);

// The debug form of a value: its kind and payload, as Integer(5),
// String("x"), Array([Integer(1)]) or Null.
std::string value_debug_text(const Value& value);

// Whitespace-free JSON text of a value: bytes as padded base64, non-finite
// floats as null, object members in key order.
void value_to_json_text(const Value& value, std::string& out);

// The path taken from input `name`, checked by the file-access guard; a path
// outside the allowed roots is InvalidInput naming the path.
NodeOutcome<std::filesystem::path> guarded_path(std::string_view path, std::string_view name);

// "{what} task failed: {}" for a blocking job that ended by an exception.
NodeError task_failed(std::string_view what, const std::exception_ptr& failure);

// An I/O failure: "{message}: {text}", with the text as its source.
NodeError io_failure(std::string message, std::string text);

// Runs `fn` (returning NodeOutcome<T>) on the blocking pool and awaits it; an
// exception escaping the job becomes "{what} task failed: {}". Callers name
// the job before awaiting: GCC 12 destroys a capturing lambda built inside a
// co_await expression twice.
template <class F>
auto blocking_job(std::string_view what, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    std::exception_ptr failure;
    std::optional<std::invoke_result_t<F&>> out;
    try {
        auto op = async::run_blocking(std::move(fn));
        out.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return base::unexpected(task_failed(what, failure));
    co_return std::move(*out);
}

}  // namespace vantiro::nodes
