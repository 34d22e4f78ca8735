// Feeds arbitrary bytes to the JSON reader through the workflow definition
// and value readers. Whatever reads must write back canonically: reading the
// written text again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/value_json.hpp"
#include "core/workflow/definition.hpp"

using namespace vantiro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto def = core::WorkflowDefinition::deserialize(text)) {
        std::string once = core::WorkflowDefinition::serialize(*def);
        auto again = core::WorkflowDefinition::deserialize(once);
        if (!again || core::WorkflowDefinition::serialize(*again) != once) std::abort();
    } else if (def.error().to_string().empty()) {
        std::abort();
    }

    if (auto v = base::json::from_json<core::Value>(text)) {
        std::string once = base::json::to_json(*v);
        auto again = base::json::from_json<core::Value>(once);
        if (!again || base::json::to_json(*again) != once) std::abort();
    }
    return 0;
}
