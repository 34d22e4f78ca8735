/*
 * Pairs each file node with a function that makes its factory, owned by the caller, and one that
 * puts such a factory into a given registry, so that callers can add the nodes one by one without
 * seeing their classes.
 */
#pragma once
// The file family of the node library: registration steps and factories.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_file_reader_factory();
std::unique_ptr<core::NodeFactory> make_file_writer_factory();
std::unique_ptr<core::NodeFactory> make_csv_processor_factory();
std::unique_ptr<core::NodeFactory> make_directory_reader_factory();
std::unique_ptr<core::NodeFactory> make_xml_parser_factory();
std::unique_ptr<core::NodeFactory> make_pdf_reader_factory();

void register_file_reader(core::NodeRegistry& registry);
void register_file_writer(core::NodeRegistry& registry);
void register_csv_processor(core::NodeRegistry& registry);
void register_directory_reader(core::NodeRegistry& registry);
void register_xml_parser(core::NodeRegistry& registry);
void register_pdf_reader(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
