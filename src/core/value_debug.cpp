/*
 * Renders a Value as text by appending to one string, recursing into arrays and objects so that
 * nested values land in the same buffer. Cases that leave the switch with break share the closing
 * parenthesis after it. The escapes choice is passed down unchanged, so texts at every depth are
 * quoted alike.
 */
#include "core/value_debug.hpp"

#include "base/debug/debug_text.hpp"

namespace vantiro::core {

void append_value_debug(std::string& out, const Value& v, base::QuoteEscapes escapes) {
    switch (v.kind()) {
        // Null and Bool return with their text complete; a break here would append a stray closing
        // parenthesis.
        case ValueKind::Null: out += "Null"; return;
        case ValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case ValueKind::Integer:
            out += "Integer(";
            debug::write_int(out, v.as_int());
            break;
        case ValueKind::Float:
            out += "Float(";
            debug::write_float(out, v.as_float());
            break;
        case ValueKind::String:
            out += "String(";
            base::append_debug_quoted(out, v.as_string(), escapes);
            break;
        case ValueKind::Bytes: {
            out += "Bytes([";
            bool first = true;
            for (std::uint8_t b : v.as_bytes()) {
                if (!first) out += ", ";
                first = false;
                debug::write_uint(out, b);
            }
            out += ']';
            break;
        }
        case ValueKind::Array: {
            out += "Array([";
            bool first = true;
            for (const Value& e : v.as_array()) {
                if (!first) out += ", ";
                first = false;
                // The nested call closes its own parenthesis, so an array of 1 and null gives
                // Array([Integer(1), Null]); an empty array gives Array([]).
                append_value_debug(out, e, escapes);
            }
            out += ']';
            break;
        }
        case ValueKind::Object: {
            out += "Object({";
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out += ", ";
                first = false;
                base::append_debug_quoted(out, k.view(), escapes);
                out += ": ";
                append_value_debug(out, e, escapes);
            }
            out += '}';
            break;
        }
    }
    // Closes what the case opened, after any inner bracket or brace.
    out += ')';
}

std::string value_debug(const Value& v, base::QuoteEscapes escapes) {
    std::string out;
    append_value_debug(out, v, escapes);
    return out;
}

}  // namespace vantiro::core
