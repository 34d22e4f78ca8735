#include "core/value_debug.hpp"

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::core {

void append_value_debug_form(std::string& out, const Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Null: out += "Null"; return;
    case core::ValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case core::ValueKind::Integer:
        out += "Integer(";
        base::append_integer(out, v.as_int());
        out += ")";
        return;
    case core::ValueKind::Float:
        out += "Float(";
        base::append_debug_float(out, v.as_float());
        out += ")";
        return;
    case core::ValueKind::String:
        out += "String(";
        base::append_debug_quoted(out, v.as_string());
        out += ")";
        return;
    case core::ValueKind::Bytes: {
        out += "Bytes([";
        bool first = true;
        for (std::uint8_t b : v.as_bytes()) {
            if (!first) out += ", ";
            base::append_integer(out, static_cast<unsigned>(b));
            first = false;
        }
        out += "])";
        return;
    }
    case core::ValueKind::Array: {
        out += "Array([";
        bool first = true;
        for (const Value& e : v.as_array()) {
            if (!first) out += ", ";
            append_value_debug_form(out, e);
            first = false;
        }
        out += "])";
        return;
    }
    case core::ValueKind::Object: {
        out += "Object({";
        bool first = true;
        for (const auto& [k, e] : v.as_object()) {
            if (!first) out += ", ";
            base::append_debug_quoted(out, k.view());
            out += ": ";
            append_value_debug_form(out, e);
            first = false;
        }
        out += "})";
        return;
    }
    }
}


std::string value_debug_form(const Value& value) {
    std::string out;
    append_value_debug_form(out, value);
    return out;
}

}  // namespace vantiro::core
