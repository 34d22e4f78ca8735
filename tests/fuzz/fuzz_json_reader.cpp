// Feeds arbitrary bytes to the JSON reader through the workflow definition
// and value readers. Whatever reads must write back canonically: reading the
// written text again gives the same text. The reader's fast scanners must
// agree with its careful byte-by-byte path: the same verdict, the same
// message and position, the same tree. Both trees built by the one any-value
// reader (Value and JsonValue) must describe the same document. A whole
// text read as a Value, a map or a definition (from simdjson's tape where it
// accepts the text) gives exactly what the pull reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/value_json.hpp"
#include "core/workflow/definition.hpp"

using namespace vantiro;
using base::json::Reader;

namespace {

template <class T>
base::json::JResult<T> read_whole(std::string_view text, Reader::Mode mode) {
    Reader r(text, mode);
    auto v = base::json::Codec<T>::read(r);
    if (!v) return v;
    if (auto e = r.end(); !e) return base::unexpected(std::move(e.error()));
    return v;
}

// Fast and careful reading agree; gives the fast result.
template <class T, class Same>
base::json::JResult<T> read_both(std::string_view text, Same same) {
    auto fast = read_whole<T>(text, Reader::Mode::Fast);
    auto careful = read_whole<T>(text, Reader::Mode::Careful);
    if (fast.has_value() != careful.has_value()) std::abort();
    if (fast) {
        if (!same(*fast, *careful)) std::abort();
    } else if (fast.error().to_string() != careful.error().to_string()) {
        std::abort();
    }
    return fast;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto same_text = [](const auto& a, const auto& b) { return base::json::to_json(a) == base::json::to_json(b); };
    if (auto def = read_both<core::WorkflowDefinition>(text, same_text)) {
        std::string once = core::WorkflowDefinition::serialize(*def);
        auto again = core::WorkflowDefinition::deserialize(once);
        if (!again || core::WorkflowDefinition::serialize(*again) != once) std::abort();
    } else if (def.error().to_string().empty()) {
        std::abort();
    }

    auto value = read_both<core::Value>(text, same_text);
    if (value) {
        std::string once = base::json::to_json(*value);
        auto again = base::json::from_json<core::Value>(once);
        if (!again || base::json::to_json(*again) != once) std::abort();
    }

    auto document = base::json::from_json<core::Value>(text);
    if (document.has_value() != value.has_value()) std::abort();
    if (document ? !same_text(*document, *value) : document.error().to_string() != value.error().to_string()) {
        std::abort();
    }
    auto map = base::json::from_json<core::ValueMap>(text);
    auto pulled_map = read_whole<core::ValueMap>(text, Reader::Mode::Fast);
    if (map.has_value() != pulled_map.has_value()) std::abort();
    if (map ? !same_text(*map, *pulled_map) : map.error().to_string() != pulled_map.error().to_string()) {
        std::abort();
    }
    auto record = base::json::from_json<core::WorkflowDefinition>(text);
    auto pulled_record = read_whole<core::WorkflowDefinition>(text, Reader::Mode::Fast);
    if (record.has_value() != pulled_record.has_value()) std::abort();
    if (record ? !same_text(*record, *pulled_record)
               : record.error().to_string() != pulled_record.error().to_string()) {
        std::abort();
    }

    auto tree = read_both<base::json::JsonValue>(
        text, [](const base::json::JsonValue& a, const base::json::JsonValue& b) { return a == b; });
    if (tree.has_value() != value.has_value()) std::abort();
    if (tree) {
        if (base::json::to_json(core::value_from_json_value(*tree)) != base::json::to_json(*value)) std::abort();
    } else if (tree.error().to_string() != value.error().to_string()) {
        std::abort();
    }
    return 0;
}
