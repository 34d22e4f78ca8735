// XMLParserNode: XML text to the value tree ("parse"), a value to XML text
// ("generate"), and a path walk over the parsed tree ("xpath"). A document
// that cannot be read is reported through `success` and `error`, not as a
// node failure.
#include <string>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/file/xml_value.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "XMLParserNode";
// Only the generate branch writes this line; the element writer in xml_value.cpp never emits a
// declaration itself.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::vector<core::ParamDef> inputs() {
    return {port("content", ParamType::of(ParamKind::String), false, {}, "XML string (required for parse/xpath)"),
            port("data", ParamType::of(ParamKind::Object), false, {}, "Data object (required for generate)"),
            port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: parse, generate, or xpath"),
            port("xpath", ParamType::of(ParamKind::String), false, {}, "Path expression for xpath operation")};
}
std::vector<core::ParamDef> outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Parsed object, generated XML, or extracted data"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("error", ParamType::of(ParamKind::String), false, {}, "Error message if operation failed")};
}

// Leaves "error" unset, so that output is present only in a map built by failed().
ValueMap succeeded(Value result) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), std::move(result));
    out.insert_or_assign(std::string_view("success"), Value(true));
    return out;
}

// Sets "result" to an explicit Null, so the key exists whether or not the document could be read.
ValueMap failed(std::string error) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), Value());
    out.insert_or_assign(std::string_view("success"), Value(false));
    out.insert_or_assign(std::string_view("error"), Value(error));
    return out;
}

// Bad inputs and over-deep values come back as a node error, while unreadable XML takes the
// failed() route and still counts as a completed node.
core::NodeResult run(const ValueMap& in) {
    auto operation = get_required_string(in, "operation");
    if (!operation) return base::unexpected(std::move(operation.error()));
    const std::string& op = *operation;
    if (op == "generate") {
        const Value* data = in.find("data");
        if (data == nullptr || !data->is_object()) return base::unexpected(NodeError::missing_input("data"));
        std::string text(kDeclaration);
        // Each entry of data becomes a top-level element, which mirrors the shape parse returns:
        // {a: "x"} yields the declaration followed by element a with text x. An empty object
        // yields the declaration alone.
        for (const auto& [name, value] : data->as_object()) {
            // A false return leaves partial output in text, so the buffer is dropped here and only
            // the error goes out.
            if (!xml::write_xml_element(text, name.view(), value, 0)) {
                return base::unexpected(
                    NodeError::resource_limit("xml_nesting_depth", fmt::format("{} levels", xml::kMaxValueDepth)));
            }
        }
        return succeeded(Value(text));
    }
    // Checked before content is read, so an unknown operation is reported as such even when
    // content is missing too.
    if (op != "parse" && op != "xpath") {
        return base::unexpected(NodeError::invalid_input("operation", "parse, generate, or xpath", op));
    }
    auto content = get_required_string(in, "content");
    if (!content) return base::unexpected(std::move(content.error()));
    std::string path;
    // The path is fetched before parsing, so a missing path is a node error whatever the content
    // holds.
    if (op == "xpath") {
        auto given = get_required_string(in, "xpath");
        if (!given) return base::unexpected(std::move(given.error()));
        path = std::move(*given);
    }
    auto tree = xml::xml_to_value(*content);
    if (!tree) return failed(std::move(tree.error()));
    if (op == "parse") return succeeded(std::move(*tree));
    // A path that matches nothing gives Null with success still true. With root a holding b = "x",
    // the path a/b gives "x" and a/c gives Null.
    return succeeded(xml::select_xml_path(*tree, path));
}

core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) { co_return run(in); }

}  // namespace

std::unique_ptr<core::NodeFactory> make_xml_parser_factory() {
    return core::nodes::make_stateless_node_factory(core::nodes::StatelessNodeType{
        .type_name = std::string(kTypeName),
        .description = "Parse, generate, and query XML documents",
        .category = "file",
        .tags = {"xml", "parser", "file", "transform"},
        .inputs = inputs(),
        .outputs = outputs(),
        .execute = execute,
    });
}

void register_xml_parser(core::NodeRegistry& registry) { (void)registry.register_factory(make_xml_parser_factory()); }

}  // namespace vantiro::nodes
