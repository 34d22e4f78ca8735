// Feeds arbitrary bytes to the XML reader of XMLParserNode. Whatever reads
// must be written back by the generator (it nests no deeper than the reader
// allows), and what the generator writes must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodes/file/xml_value.hpp"

using namespace vantiro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = nodes::xml::xml_to_value(text);
    if (!tree || !tree->is_object()) return 0;
    std::string out;
    for (const auto& [name, value] : tree->as_object()) {
        if (!nodes::xml::write_xml_element(out, name.view(), value, 0)) std::abort();
    }
    if (!nodes::xml::xml_to_value(out)) std::abort();
    (void)nodes::xml::select_xml_path(*tree, "a/b/@c");
    return 0;
}
