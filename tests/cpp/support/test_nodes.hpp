#pragma once
// Small node types for the workflow tests: an echo node whose execute yields
// its inputs, and a factory that can be told to fail and counts its calls.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/node_api/node_registry.hpp"

namespace vantiro::testing {

class EchoNode final : public core::Node {
public:
    explicit EchoNode(std::string type_name) : type_name_(std::move(type_name)) {}
    std::string_view type_name() const override { return type_name_; }
    const std::vector<core::ParamDef>& input_params() const override { return ports_; }
    const std::vector<core::ParamDef>& output_params() const override { return ports_; }
    core::NodeTask execute(core::ValueMap inputs, const core::ExecutionContext&) const override {
        co_return core::NodeResult(std::move(inputs));
    }

private:
    std::string type_name_;
    std::vector<core::ParamDef> ports_;
};

// What a factory saw; shared with the test so it survives the registry.
struct FactoryProbe {
    std::atomic<int> calls{0};
    std::vector<core::ValueMap> configs;
};

class EchoFactory final : public core::NodeFactory {
public:
    explicit EchoFactory(std::string type_name, std::string description = {},
                         std::shared_ptr<FactoryProbe> probe = nullptr,
                         std::optional<core::NodeError> failure = std::nullopt)
        : probe_(std::move(probe)), failure_(std::move(failure)) {
        metadata_.type_name = std::move(type_name);
        metadata_.description = std::move(description);
    }
    core::CreateResult create(core::ValueMap config) const override {
        if (probe_) {
            ++probe_->calls;
            probe_->configs.push_back(config);
        }
        if (failure_) return base::unexpected(*failure_);
        return core::NodePtr(std::make_unique<EchoNode>(metadata_.type_name));
    }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
    std::shared_ptr<FactoryProbe> probe_;
    std::optional<core::NodeError> failure_;
};

// A registry holding echo types under the given names.
inline core::NodeRegistry echo_registry(std::initializer_list<const char*> names) {
    core::NodeRegistry registry;
    for (const char* name : names) (void)registry.register_factory(std::make_unique<EchoFactory>(name));
    return registry;
}

}  // namespace vantiro::testing
