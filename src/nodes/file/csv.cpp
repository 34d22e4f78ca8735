#include "nodes/file/csv.hpp"

#include <algorithm>
#include <deque>

#include "base/text/utf8.hpp"
#include "core/error_source.hpp"

namespace vantiro::nodes {
namespace {

NodeError reader_failure(std::string message, std::string detail) {
    auto source = std::make_shared<core::TextErrorSource>(detail);
    return NodeError::execution_failed(fmt::format("{}: {}", message, detail), std::move(source));
}

// One record at a time from the whole text. Fields are views: into the
// text itself, or (for a quoted field with doubled quotes or text after its
// closing quote) into buffers the reader keeps until the next record.
class CsvReader {
public:
    // `validate`: check each field's UTF-8 (the caller found the whole text
    // is not valid and wants the first bad field named).
    CsvReader(std::string_view text, char delimiter, bool validate)
        : text_(text), delim_(delimiter), validate_(validate) {}

    // False at the end of input. On a malformed record `error` is set.
    bool next(std::vector<std::string_view>& fields, std::string& error) {
        fields.clear();
        used_ = 0;
        // Skip blank lines.
        while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        for (;;) {
            std::string_view field;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                field = quoted();
            } else {
                const std::size_t start = pos_;
                while (pos_ < text_.size() && text_[pos_] != delim_ && text_[pos_] != '\n' && text_[pos_] != '\r') {
                    ++pos_;
                }
                field = text_.substr(start, pos_ - start);
            }
            if (validate_ && !base::is_valid_utf8(field)) {
                error = fmt::format("invalid UTF-8 in field {} of the record on line {}", fields.size(), line_);
                fields.push_back(field);
                end_record();
                return true;
            }
            fields.push_back(field);
            if (pos_ < text_.size() && text_[pos_] == delim_) {
                ++pos_;
                continue;
            }
            end_record();
            return true;
        }
    }
    std::size_t line() const { return line_; }

private:
    // A field that starts with a quote: its content with doubled quotes
    // undone, then anything after the closing quote up to the delimiter.
    std::string_view quoted() {
        ++pos_;
        const std::size_t start = pos_;
        std::size_t q = text_.find('"', pos_);
        const bool plain = q != std::string_view::npos && (q + 1 >= text_.size() || text_[q + 1] == delim_ ||
                                                            text_[q + 1] == '\n' || text_[q + 1] == '\r');
        if (plain) {
            pos_ = q + 1;
            return text_.substr(start, q - start);
        }
        std::string& field = scratch();
        for (;;) {
            q = text_.find('"', pos_);
            if (q == std::string_view::npos) {
                field.append(text_.substr(pos_));
                pos_ = text_.size();
                break;
            }
            field.append(text_.substr(pos_, q - pos_));
            pos_ = q + 1;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                field.push_back('"');
                ++pos_;
                continue;
            }
            break;
        }
        while (pos_ < text_.size() && text_[pos_] != delim_ && text_[pos_] != '\n' && text_[pos_] != '\r') {
            field.push_back(text_[pos_++]);
        }
        return field;
    }

    // A cleared buffer that stays in place until the next record (a deque
    // never moves its elements when it grows at the end).
    std::string& scratch() {
        if (used_ == buffers_.size()) buffers_.emplace_back();
        std::string& b = buffers_[used_++];
        b.clear();
        return b;
    }

    void end_record() {
        if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        ++line_;
    }
    std::string_view text_;
    char delim_;
    bool validate_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::deque<std::string> buffers_;
    std::size_t used_ = 0;
};

bool needs_quotes(std::string_view s, char delim) {
    for (char c : s) {
        if (c == delim || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

void write_record(std::string& out, const std::vector<std::string>& fields, char delim) {
    if (fields.empty() || (fields.size() == 1 && fields[0].empty())) {
        out += "\"\"\n";
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(delim);
        const std::string& f = fields[i];
        if (!needs_quotes(f, delim)) {
            out += f;
            continue;
        }
        out.push_back('"');
        for (char c : f) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('\n');
}

}  // namespace

NodeOutcome<Value> parse_csv_rows(std::string_view text, char delimiter, bool has_headers) {
    // One pass over the whole text first: when it is valid UTF-8, as it
    // nearly always is, no field needs checking on its own.
    CsvReader reader(text, delimiter, !base::is_valid_utf8(text));
    std::vector<core::SharedText> headers;
    std::vector<std::string_view> fields;
    std::string error;
    std::size_t expected = 0;
    bool have_first = false;
    if (has_headers) {
        if (!reader.next(fields, error)) return Value(ValueArray{});
        if (!error.empty()) return base::unexpected(reader_failure("failed to read CSV headers", error));
        for (auto& f : fields) headers.emplace_back(f);
        expected = fields.size();
        have_first = true;
    }
    ValueArray rows;
    std::size_t row = 0;
    // Every record has the same fields: their names (the header's, else
    // column_0, column_1, ...) and the order that lists them by name, each
    // name once with its rightmost field, are worked out once; each row is
    // then built already sorted.
    std::vector<core::SharedText> names;
    std::vector<std::size_t> order;
    auto plan = [&](std::size_t count) {
        names = headers;
        for (std::size_t i = names.size(); i < count; ++i) names.emplace_back(fmt::format("column_{}", i));
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
        std::vector<std::size_t> unique;
        for (std::size_t i : order) {
            if (!unique.empty() && names[unique.back()] == names[i]) {
                unique.back() = i;
            } else {
                unique.push_back(i);
            }
        }
        order = std::move(unique);
    };
    while (reader.next(fields, error)) {
        ++row;
        if (!error.empty()) {
            return base::unexpected(reader_failure(fmt::format("failed to read CSV row {}", row), error));
        }
        if (!have_first) {
            expected = fields.size();
            have_first = true;
        } else if (fields.size() != expected) {
            return base::unexpected(reader_failure(
                fmt::format("failed to read CSV row {}", row),
                fmt::format("found record with {} fields, but the previous record has {} fields", fields.size(),
                            expected)));
        }
        if (names.size() != fields.size()) plan(fields.size());
        std::vector<ValueMap::Entry> entries;
        entries.reserve(order.size());
        for (std::size_t i : order) entries.emplace_back(names[i], Value(fields[i]));
        rows.push_back(Value(ValueMap(std::move(entries))));
    }
    return Value(std::move(rows));
}

NodeOutcome<std::string> write_csv_rows(const ValueArray& rows, const std::vector<std::string>& columns,
                                        char delimiter, bool has_headers) {
    std::string out;
    if (has_headers && !columns.empty()) write_record(out, columns, delimiter);
    std::vector<std::string> fields;
    for (const Value& row : rows) {
        if (!row.is_object()) continue;
        fields.clear();
        for (const auto& c : columns) {
            const Value* v = row.as_object().find(c);
            if (v == nullptr || v->is_null()) fields.emplace_back();
            else if (v->is_string()) fields.emplace_back(v->as_string());
            else fields.push_back(v->to_text());
        }
        write_record(out, fields, delimiter);
    }
    return out;
}

NodeOutcome<Value> apply_field_mapping(const Value& data, const FieldMapping& mapping) {
    if (!data.is_array()) {
        return base::unexpected(NodeError::invalid_input("data", "array of objects", std::string(data.kind_name())));
    }
    ValueArray out;
    out.reserve(data.as_array().size());
    for (const Value& e : data.as_array()) {
        if (!e.is_object()) {
            out.push_back(e);
            continue;
        }
        ValueMap m;
        for (const auto& [k, v] : e.as_object()) {
            std::string_view key = k.view();
            for (const auto& [from, to] : mapping) {
                if (from == key) {
                    key = to;
                    break;
                }
            }
            m.insert_or_assign(key, v);
        }
        out.push_back(Value(std::move(m)));
    }
    return Value(std::move(out));
}

NodeOutcome<ValueMap> build_rows_output(Value data) {
    if (!data.is_array()) return base::unexpected(NodeError::internal("expected array after processing"));
    ValueArray columns;
    const ValueArray& rows = data.as_array();
    if (!rows.empty() && rows.front().is_object()) {
        for (const auto& [k, v] : rows.front().as_object()) columns.push_back(Value(k));
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    ValueMap out;
    out.insert_or_assign(std::string_view("rows"), std::move(data));
    out.insert_or_assign(std::string_view("row_count"), Value(count));
    out.insert_or_assign(std::string_view("columns"), Value(std::move(columns)));
    return out;
}

}  // namespace vantiro::nodes
