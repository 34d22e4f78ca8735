/*
 * Converts between raw bytes and Value according to a file format, with bytes_to_value for reading
 * and value_to_bytes for writing. The format comes from a name or from a path's extension; both
 * conversions refuse Auto, so it has to be resolved first, and both leave CSV to another node.
 * TOML is read by walking the tree that toml++ parses, but written by hand: toml_table lays out
 * headers and keys, and toml_inline writes the values. The writers append to one string passed
 * down through the recursion, and expected failures come back as error values.
 */
#include "nodes/file/file_format.hpp"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "base/text/utf8.hpp"
#include "core/error_source.hpp"
#include "core/value_json.hpp"

namespace vantiro::nodes {
namespace {


// The detail is used twice, at the end of the message and as the text of the attached source
// error, so it is copied into the source and not moved.
NodeError failed(std::string prefix, std::string detail) {
    auto source = std::make_shared<core::TextErrorSource>(detail);
    return NodeError::execution_failed(prefix + detail, std::move(source));
}

// The first ill-formed sequence, described.
std::string utf8_problem(std::string_view text) {
    // Callers come here after is_valid_utf8 has failed, to name the place: for "ab" followed by a
    // stray 0xFF byte the offset is 2.
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = base::utf8_next(text, at);
        if (c.code < 0) return fmt::format("invalid utf-8 sequence at byte offset {}", at);
        at = c.end;
    }
    return "invalid utf-8";
}

// ---- TOML reading

Value toml_to_value(const toml::node& n);

Value toml_table_to_value(const toml::table& t) {
    ValueMap m;
    for (const auto& [k, v] : t) m.insert_or_assign(std::string_view(k.str()), toml_to_value(v));
    return Value(std::move(m));
}

// Turns dates and times into text through the library's << operator, for instance 1979-05-27.
// Written back, such a value is a quoted string and no longer a TOML date.
template <class T>
std::string streamed(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

Value toml_to_value(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::table: return toml_table_to_value(*n.as_table());
    case toml::node_type::array: {
        ValueArray a;
        for (const auto& e : *n.as_array()) a.push_back(toml_to_value(e));
        return Value(std::move(a));
    }
    case toml::node_type::string: return Value(std::string_view(n.as_string()->get()));
    case toml::node_type::integer: return Value(n.as_integer()->get());
    case toml::node_type::floating_point: return Value(n.as_floating_point()->get());
    case toml::node_type::boolean: return Value(n.as_boolean()->get());
    case toml::node_type::date: return Value(streamed(n.as_date()->get()));
    case toml::node_type::time: return Value(streamed(n.as_time()->get()));
    case toml::node_type::date_time: return Value(streamed(n.as_date_time()->get()));
    default: return Value();
    }
}

// ---- TOML writing (plain layout)

bool bare_key(std::string_view k) {
    // An empty key must be quoted, and so must one such as a.b, which unquoted would read as key b
    // inside table a.
    if (k.empty()) return false;
    for (char c : k) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

void toml_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void toml_key(std::string& out, std::string_view k) {
    if (bare_key(k)) out.append(k);
    else toml_string(out, k);
}

// Decides between the [[name]] form and an inline array. One element that is not an object makes
// the whole array inline. An empty array is inline too, since without any [[name]] block its key
// would disappear.
bool is_table_array(const Value& v) {
    if (!v.is_array() || v.as_array().empty()) return false;
    for (const Value& e : v.as_array()) {
        if (!e.is_object()) return false;
    }
    return true;
}

// Holds the reason when toml_inline or toml_table returns false. The output may then stop in the
// middle of a value and must be dropped, as value_to_bytes does.
struct TomlError {
    std::string text;
};

// An inline value; false (with the error set) on a null.
bool toml_inline(std::string& out, const Value& v, TomlError& err, int depth) {
    // Bounds the recursion. The count starts at 0 for each value that toml_table writes and grows
    // by one per enclosing array or object.
    if (depth > 127) {
        err.text = "value nested too deeply";
        return false;
    }
    switch (v.kind()) {
    case core::ValueKind::Null: err.text = "unsupported None value"; return false;
    case core::ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case core::ValueKind::Integer: out += std::to_string(v.as_int()); return true;
    case core::ValueKind::Float:
        if (!std::isfinite(v.as_float())) {
            err.text = "unsupported None value";
            return false;
        }
        core::write_value_json(out, v);
        return true;
    case core::ValueKind::String: toml_string(out, v.as_string()); return true;
    case core::ValueKind::Bytes: {
        std::string json;
        core::write_value_json(json, v);  // the base64 text in quotes
        out += json;
        return true;
    }
    case core::ValueKind::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& e : v.as_array()) {
            if (!first) out += ", ";
            if (!toml_inline(out, e, err, depth + 1)) return false;
            first = false;
        }
        out.push_back(']');
        return true;
    }
    case core::ValueKind::Object: {
        out += "{ ";
        bool first = true;
        for (const auto& [k, e] : v.as_object()) {
            if (!first) out += ", ";
            toml_key(out, k.view());
            out += " = ";
            if (!toml_inline(out, e, err, depth + 1)) return false;
            first = false;
        }
        // The opening already ends in a space, so an empty object comes out as "{ }" and one with
        // a member as "{ a = 1 }".
        out += first ? "}" : " }";
        return true;
    }
    }
    return false;
}

void header_path(std::string& out, const std::vector<std::string_view>& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out.push_back('.');
        toml_key(out, path[i]);
    }
}

// Text written so far ends in a line break, so one more makes a blank line before the header; the
// top of the document gets none.
void start_header(std::string& out) {
    if (!out.empty()) out.push_back('\n');
}

// Writes one table and, by recursion, those inside it. `path` holds the keys from the root down to
// this table as views, so the value must outlive the call. `header` is false for the root, for
// [[name]] elements whose header is already written, and for tables that hold only tables.
bool toml_table(std::string& out, const ValueMap& m, std::vector<std::string_view>& path, bool header,
                TomlError& err) {
    if (path.size() > 127) {
        err.text = "value nested too deeply";
        return false;
    }
    if (header) {
        start_header(out);
        out.push_back('[');
        header_path(out, path);
        out += "]\n";
    }
    // Plain values go first because in TOML a key belongs to the last header above it. {b: {x: 1},
    // a: 2} gives "a = 2", a blank line, "[b]" and "x = 1"; with b written first, a would land
    // inside it.
    for (const auto& [k, v] : m) {
        if (v.is_object() || is_table_array(v)) continue;
        toml_key(out, k.view());
        out += " = ";
        if (!toml_inline(out, v, err, 0)) return false;
        out.push_back('\n');
    }
    for (const auto& [k, v] : m) {
        if (v.is_object()) {
            path.push_back(k.view());
            const ValueMap& sub = v.as_object();
            // A table holding only tables needs no header, as the deeper ones imply it: {a: {b:
            // {x: 1}}} writes just [a.b]. An empty table does get its header, or it would be lost.
            bool only_tables = !sub.empty();
            for (const auto& [sk, sv] : sub) {
                if (!sv.is_object() && !is_table_array(sv)) only_tables = false;
            }
            if (!toml_table(out, sub, path, !only_tables, err)) return false;
            // Must undo the push before the next key, or its sibling would be written as a child
            // of this table.
            path.pop_back();
        } else if (is_table_array(v)) {
            path.push_back(k.view());
            for (const Value& e : v.as_array()) {
                start_header(out);
                out += "[[";
                header_path(out, path);
                out += "]]\n";
                if (!toml_table(out, e.as_object(), path, false, err)) return false;
            }
            path.pop_back();
        }
    }
    return true;
}

// `indent` counts levels of two spaces. The caller has already placed the cursor, so only inner
// lines and the closing bracket are indented: in {"a": [1]} the 1 stands after four spaces. No
// line break follows the last bracket.
void pretty(std::string& out, const Value& v, int indent) {
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < a.size(); ++i) {
            out.append(static_cast<std::size_t>(indent + 1) * 2, ' ');
            pretty(out, a[i], indent + 1);
            if (i + 1 < a.size()) out.push_back(',');
            out.push_back('\n');
        }
        out.append(static_cast<std::size_t>(indent) * 2, ' ');
        out.push_back(']');
    } else if (v.is_object()) {
        const auto& m = v.as_object();
        if (m.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [k, e] : m) {
            out.append(static_cast<std::size_t>(indent + 1) * 2, ' ');
            core::write_value_json(out, Value(k));
            out += ": ";
            pretty(out, e, indent + 1);
            if (++i < m.size()) out.push_back(',');
            out.push_back('\n');
        }
        out.append(static_cast<std::size_t>(indent) * 2, ' ');
        out.push_back('}');
    } else {
        core::write_value_json(out, v);
    }
}

}  // namespace

// parse_file_format reads each of these names back to the same format, so a name changed here must
// change there too.
std::string_view file_format_name(FileFormat f) {
    switch (f) {
    case FileFormat::Auto: return "auto";
    case FileFormat::Text: return "text";
    case FileFormat::Binary: return "binary";
    case FileFormat::Json: return "json";
    case FileFormat::Csv: return "csv";
    case FileFormat::Toml: return "toml";
    }
    return "auto";
}

// Case does not matter, and an unknown name is not an error: "TXT" gives Text, while "yaml" gives
// Auto.
FileFormat parse_file_format(std::string_view name) {
    const std::string n = unicode_lower(name);
    if (n == "text" || n == "txt" || n == "plain") return FileFormat::Text;
    if (n == "binary" || n == "bin") return FileFormat::Binary;
    if (n == "json") return FileFormat::Json;
    if (n == "csv") return FileFormat::Csv;
    if (n == "toml") return FileFormat::Toml;
    return FileFormat::Auto;
}

// Never gives Auto: whatever is not recognised is Binary. "data.JSON" gives Json and "notes.yaml"
// gives Text, while "README", ".env" and "name." have no usable extension and give Binary.
FileFormat detect_format_from_extension(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string name = p.filename().string();
    if (name.empty() || name == "..") return FileFormat::Binary;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return FileFormat::Binary;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.empty() || !base::is_valid_utf8(ext)) return FileFormat::Binary;
    const std::string e = unicode_lower(ext);
    if (e == "json") return FileFormat::Json;
    if (e == "toml") return FileFormat::Toml;
    if (e == "csv" || e == "tsv") return FileFormat::Csv;
    static constexpr std::string_view kText[] = {"txt", "md",   "log", "yaml", "yml", "xml", "html", "htm",
                                                 "conf", "cfg", "ini", "rs",   "py",  "js",  "ts",   "sh"};
    for (std::string_view t : kText) {
        if (e == t) return FileFormat::Text;
    }
    return FileFormat::Binary;
}

NodeOutcome<Value> bytes_to_value(std::span<const std::uint8_t> bytes, FileFormat format) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (format) {
    case FileFormat::Text:
        if (!base::is_valid_utf8(text)) return base::unexpected(failed("file content is not valid UTF-8: ", utf8_problem(text)));
        return Value(text);
    case FileFormat::Binary: return Value::from_bytes(bytes);
    case FileFormat::Json: {
        auto v = base::json::from_json<Value>(text);
        if (!v) return base::unexpected(failed("JSON parse failed: ", v.error().to_string()));
        return std::move(*v);
    }
    case FileFormat::Csv:
        return base::unexpected(NodeError::execution_failed("CSV deserialization should be handled by CSVProcessorNode"));
    case FileFormat::Toml: {
        // Checked before parsing so that the error can name the byte offset of the bad sequence.
        if (!base::is_valid_utf8(text)) return base::unexpected(failed("TOML content is not valid UTF-8: ", utf8_problem(text)));
        std::string_view body = text;
        if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
        // toml::parse reports bad input by throwing; the catch turns that into an error value with
        // line and column, like the other failures here.
        try {
            const toml::table parsed = toml::parse(body);
            return toml_table_to_value(parsed);
        } catch (const toml::parse_error& e) {
            return base::unexpected(failed("TOML parse failed: ",
                                           fmt::format("{} at line {} column {}", e.description(),
                                                       e.source().begin.line, e.source().begin.column)));
        }
    }
    case FileFormat::Auto:
        return base::unexpected(NodeError::execution_failed("cannot deserialize with Auto format; resolve format first"));
    }
    return base::unexpected(NodeError::internal("unknown file format"));
}

void write_pretty_json(std::string& out, const Value& value) { pretty(out, value, 0); }

NodeOutcome<std::vector<std::uint8_t>> value_to_bytes(const Value& value, FileFormat format) {
    std::string out;
    switch (format) {
    case FileFormat::Text:
    case FileFormat::Binary:
        // Strings are written raw, without quotes. Bytes are copied unchanged only for Binary;
        // under Text they go through to_text, as numbers and objects do.
        if (value.is_string()) out = value.as_string();
        else if (value.is_bytes() && format == FileFormat::Binary) {
            auto b = value.as_bytes();
            return std::vector<std::uint8_t>(b.begin(), b.end());
        } else out = value.to_text();
        break;
    case FileFormat::Json: write_pretty_json(out, value); break;
    case FileFormat::Csv:
        return base::unexpected(NodeError::execution_failed("CSV serialization should be handled by CSVProcessorNode"));
    case FileFormat::Toml: {
        // A TOML document is itself a table, so a list or a number has no form at the top level.
        if (!value.is_object()) {
            return base::unexpected(failed("TOML serialization failed: ", "root value must be a table"));
        }
        TomlError err;
        std::vector<std::string_view> path;
        if (!toml_table(out, value.as_object(), path, false, err)) {
            return base::unexpected(failed("TOML serialization failed: ", err.text));
        }
        break;
    }
    case FileFormat::Auto:
        return base::unexpected(NodeError::execution_failed("cannot serialize with Auto format; resolve format first"));
    }
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace vantiro::nodes
