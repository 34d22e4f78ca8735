#include <gtest/gtest.h>

#include "core/nodes/builtin_registry.hpp"
#include "nodes/type_names.hpp"

namespace vantiro::nodes {
namespace {

TEST(NodeLibraryRegistration, NewRegistryHoldsTheBuiltFileTypes) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (std::string_view name : {"FileReaderNode", "FileWriterNode", "CSVProcessorNode", "ExcelReaderNode"}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "file");
        EXPECT_EQ(m->version, "0.1.0");
        EXPECT_EQ(m->author, "Vantiro Authors");
    }
    // Every registered library type is one of the library's names.
    std::size_t library = 0;
    for (std::string_view name : registry.type_names()) {
        for (const auto& family : kLibraryTypeNames) {
            for (std::string_view n : family.names) library += n == name ? 1 : 0;
        }
    }
    // Beside them: the 18 core types and the enterprise attribute-policy node.
    EXPECT_NE(registry.metadata("ABACPermissionEvaluatorNode"), nullptr);
    EXPECT_EQ(library + 18 + 1, registry.size());
}

}  // namespace
}  // namespace vantiro::nodes
