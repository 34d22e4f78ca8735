#pragma once
// The formats of the file reader and writer: naming, detection by the file
// name's extension, and the conversions between file bytes and values.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

enum class FileFormat : std::uint8_t { Auto, Text, Binary, Json, Csv, Toml };

std::string_view file_format_name(FileFormat f);
// Unknown names (after lower-casing, nothing trimmed) give Auto.
FileFormat parse_file_format(std::string_view name);
// From the last extension of the file name; never Auto (Binary by default).
FileFormat detect_format_from_extension(std::string_view path);

// Csv and Auto are refused: CSV goes through the CSV processor.
NodeOutcome<Value> bytes_to_value(std::span<const std::uint8_t> bytes, FileFormat format);
NodeOutcome<std::vector<std::uint8_t>> value_to_bytes(const Value& value, FileFormat format);

// Two-space indented JSON text, non-ASCII written as UTF-8, no final newline.
void write_pretty_json(std::string& out, const Value& value);

}  // namespace vantiro::nodes
