/*
 * Shows what SQL and parameters a model operation would produce, without running it. statement_for
 * hands the work to the insert, read, delete and update builders and adds the tenant where one
 * applies. explain_operation puts the model lookup and the tenant check in front of it and fails
 * on the first problem. dry_run_operation checks the field names first, then calls
 * explain_operation and turns its failure into a warning, so that one report gathers the problems.
 */
#include "tarnwell/diagnostics/debug_agent.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tarnwell/statements/filter.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/write.hpp"

namespace vantiro::tarnwell {

namespace {

// The shared pointer keeps the definition alive for as long as the caller works with it.
base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> registered(const ModelRegistry& models,
                                                                               std::string_view name) {
    auto model = models.find(name);
    if (!model)
        return base::unexpected(
            TarnWellError::config(fmt::format("model '{}' is not registered with this TarnWell instance", name)));
    return model;
}

// Empty text is blank too, since there is nothing for the search to find.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::vector<std::string> param_texts(const std::vector<core::Value>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(explain_param_text(v));
    return out;
}

// Operation names are compared exactly, so "INSERT" is unknown. "create" and "read" are accepted
// as other names for insert and select.
base::Result<StatementParts, TarnWellError> statement_for(const ModelDefinition& model, const core::ValueMap& data,
                                                          std::string_view operation,
                                                          const std::optional<std::string>& tenant) {
    const std::string key_column = model.primary_key_column();
    const core::Value* found = data.find(key_column);
    // A missing key becomes Null and is passed on; whether that is acceptable is left to the
    // builder called below.
    const core::Value key = found ? *found : core::Value();
    if (operation == "insert" || operation == "create") {
        // The caller's data is const and the tenant is written into the record, hence the copy. It
        // must be filled in before build_insert, which takes its columns and values from this
        // record.
        core::ValueMap record = data;
        inject_tenant_id(model, record, tenant);
        auto insert = build_insert(model, record);
        if (!insert) return base::unexpected(std::move(insert).error());
        return StatementParts{std::move(insert->sql), std::move(insert->values)};
    }
    if (operation == "select" || operation == "read") {
        auto read = build_read(model, key, false);
        if (!read) return base::unexpected(std::move(read).error());
        // Select and delete get the tenant condition added to a finished statement, whereas update
        // puts it in the filter before building.
        return append_tenant_predicate(model, std::move(*read), tenant);
    }
    if (operation == "delete") {
        auto removal = build_delete(model, key);
        if (!removal) return base::unexpected(std::move(removal).error());
        return append_tenant_predicate(model, std::move(removal->first), tenant);
    }
    if (operation == "update") {
        auto [filter, tenant_column] = build_id_filter(model, key_column, key, tenant);
        core::ValueMap patch;
        // The key column selects the row through the filter, so it is left out of the patch and
        // not set as well.
        for (const auto& [k, v] : data)
            if (k.view() != key_column) patch.insert_or_assign(k, v);
        // Checked before build_update, so a mismatch is reported as its own error and no statement
        // is built.
        if (auto consistent = check_update_tenant_consistency(model, tenant_column); !consistent)
            return base::unexpected(std::move(consistent).error());
        auto update = build_update(model, filter, core::Value(std::move(patch)), tenant_column);
        if (!update) return base::unexpected(std::move(update).error());
        return StatementParts{std::move(update->sql), std::move(update->values)};
    }
    return base::unexpected(TarnWellError::config(fmt::format(
        "unknown operation '{}': valid operations are 'insert', 'select', 'update', 'delete'", operation)));
}

}  // namespace

// The text is for people to read and is not SQL: quotes inside a string are not escaped. Bytes,
// arrays and objects show only their size, so an object with two keys gives "{2 keys}".
std::string explain_param_text(const core::Value& value) {
    if (value.is_null()) return "NULL";
    if (value.is_string()) return fmt::format("'{}'", value.as_string());
    if (value.is_bytes()) return fmt::format("<{} bytes>", value.as_bytes().size());
    if (value.is_array()) return fmt::format("[{} items]", value.as_array().size());
    // Doubled braces print one brace each in fmt; the inner pair takes the count.
    if (value.is_object()) return fmt::format("{{{} keys}}", value.as_object().size());
    if (value.is_bool()) return value.as_bool() ? "true" : "false";
    if (value.is_float()) {
        const double d = value.as_float();
        // NaN and the infinities are spelled out here because to_chars would write NaN as "nan",
        // possibly with a sign.
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
        // The fewest digits that read back to the same number, never with
        // an exponent: 1.0 is "1".
        char buffer[512];
        // The longest double in this form takes fewer than 400 characters, so the buffer always
        // suffices and r.ec needs no test. 0.1 gives "0.1", 1e21 gives a 1 with 21 zeros, and
        // negative zero gives "-0".
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
        return std::string(buffer, r.ptr);
    }
    return value.to_text();
}

base::Result<OperationExplanation, TarnWellError> explain_operation(const ModelRegistry& models,
                                                                    std::string_view model_name,
                                                                    const core::ValueMap& data,
                                                                    std::string_view operation,
                                                                    const std::optional<std::string>& tenant) {
    auto model = registered(models, model_name);
    if (!model) return base::unexpected(std::move(model).error());
    // A blank tenant counts as none. This test comes before any building, so no statement without
    // a usable tenant is shown for a multi-tenant model.
    if ((*model)->is_multi_tenant && (!tenant || blank(*tenant)))
        return base::unexpected(TarnWellError::make(TarnWellErrorKind::TenantRequired, (*model)->name));
    auto parts = statement_for(**model, data, operation, tenant);
    if (!parts) return base::unexpected(std::move(parts).error());
    return OperationExplanation{1, std::move(parts->sql), param_texts(parts->values)};
}

// Only an unregistered model makes the call itself fail. Everything else found becomes a warning
// in the report.
base::Result<DryRunReport, TarnWellError> dry_run_operation(const ModelRegistry& models, std::string_view model_name,
                                                            const core::ValueMap& data, std::string_view operation,
                                                            const std::optional<std::string>& tenant) {
    auto found = registered(models, model_name);
    if (!found) return base::unexpected(std::move(found).error());
    // `found` owns the definition, so it must outlive this reference.
    const ModelDefinition& model = **found;
    DryRunReport report;
    for (const auto& [key, value] : data)
        if (!model.find_field(key.view()))
            report.warnings.push_back(fmt::format("unknown field '{}' not in model '{}'", key.view(), model.name));
    // Only an insert needs its required fields present; the other operations are not checked for
    // them.
    if (operation == "insert" || operation == "create") {
        // The tenant column is filled in from the tenant when one is given.
        const bool tenant_filled = tenant && model.is_multi_tenant;
        const std::string tenant_column = model.tenant_column_name();
        for (const auto& f : model.fields) {
            if (!f.is_required || f.is_primary_key || f.is_auto_managed) continue;
            // Without a tenant, a required tenant column missing from the data is reported twice:
            // here as a missing field and below as a failed query build.
            if (tenant_filled && f.name == tenant_column) continue;
            // Only the presence of the key counts, so a required field given as Null raises no
            // warning here.
            if (!data.contains(f.name)) report.warnings.push_back(fmt::format("required field '{}' is missing", f.name));
        }
    }
    // Runs even when warnings exist, so a report can hold both. An unknown field alone still
    // leaves the SQL in place if the builder accepts it.
    auto explained = explain_operation(models, model_name, data, operation, tenant);
    if (explained) {
        report.sql = std::move(explained->sql);
        report.params = std::move(explained->params);
    } else {
        report.warnings.push_back(fmt::format("query build failed: {}", explained.error().to_string()));
    }
    // Must come last, since each step above may add a warning. Any single one makes the report
    // invalid, even when SQL was built.
    report.valid = report.warnings.empty();
    return report;
}

}  // namespace vantiro::tarnwell
