// The developer's aids: the error enhancer and the diagnosis built on it,
// with their exact texts per kind of error, and the explanation and dry run
// of an operation on a model (statements built, nothing run).
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/sql/error.hpp"
#include "core/value_json.hpp"
#include "tarnwell/diagnostics/debug_agent.hpp"
#include "tarnwell/diagnostics/error_enhancer.hpp"
#include "tarnwell/model/registry.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using K = TarnWellErrorKind;

namespace {

TarnWellError driver_error(std::string message, std::optional<std::string> code = std::nullopt) {
    sql::DatabaseErrorFields f;
    f.code = std::move(code);
    f.message = std::move(message);
    return TarnWellError::database(sql::SqlError::database(f));
}

ErrorContext context(std::optional<std::string> model, std::optional<std::string> table,
                     std::vector<std::string> columns = {}) {
    ErrorContext c;
    c.model = std::move(model);
    c.table = std::move(table);
    c.known_columns = std::move(columns);
    return c;
}

TEST(ErrorEnhancer, ContextAndSuggestionPerKind) {
    ErrorContext full = context("User", "users", {"id", "name", "email"});
    full.sql = "INSERT INTO users (email) VALUES (?)";
    full.params = {"'a'", "NULL"};
    full.connection_url = "postgres://app:secret@db.local:5432/app";
    struct Case {
        const char* what;
        TarnWellError error;
        ErrorContext ctx;
        std::string original, context;
        std::optional<std::string> suggestion;
    } cases[] = {
        {"unique violation names the table", driver_error("UNIQUE constraint failed: users.email", "2067"),
         context(std::nullopt, "users"), "", "table: users",
         "A record with the same unique value already exists in 'users'. "},
        {"no context at all", driver_error("no such table: people"), ErrorContext{},
         "", "no additional context available",
         "Run create_tables() or enable auto_migrate on your TarnWell connection."},
        {"every context item, the URL masked", driver_error("no such column: nme"), full, "",
         "table: users, SQL: INSERT INTO users (email) VALUES (?), params: ['a', NULL], connection: "
         "postgres://***@db.local:5432/app",
         "Did you mean column 'name'?"},
        {"config with a URL", TarnWellError::config("bad URL scheme"), ErrorContext{},
         "configuration error: bad URL scheme", "configuration phase",
         "Check your database URL format. Examples: sqlite::memory:, postgresql://user:password@localhost:5432/mydb"},
        {"config mentioning Url in mixed case", TarnWellError::config("Url is odd"), full,
         "configuration error: Url is odd", "connection URL: postgres://***@db.local:5432/app", std::nullopt},
        {"missing field, quoted", TarnWellError::query_build("missing required field 'email'"), context("User", std::nullopt),
         "query build error: missing required field 'email'", "model: User",
         "Provide a value for 'email' in your data dict."},
        {"missing field, no quotes", TarnWellError::query_build("missing required field: email"), ErrorContext{},
         "query build error: missing required field: email", "query build phase",
         "Provide a value for 'unknown' in your data dict."},
        {"unknown column near a known one", TarnWellError::query_build("unknown column 'nme'"),
         context("User", "users", {"id", "name", "email"}), "query build error: unknown column 'nme'",
         "model: User, table: users", "Did you mean column 'name'?"},
        {"unknown column far from all", TarnWellError::query_build("unknown column 'nme'"),
         context("User", "users", {"id", "email"}), "query build error: unknown column 'nme'",
         "model: User, table: users", std::nullopt},
        {"model without a key", TarnWellError::make(K::ModelDefinition, "no primary key"), context("User", "users"),
         "model definition error: no primary key", "model: User",
         "Add a primary key field: model.field(\"id\", FieldType::Integer, |f| f.primary_key())"},
        {"model without fields", TarnWellError::make(K::ModelDefinition, "no fields"), ErrorContext{},
         "model definition error: no fields", "model definition phase", "Add at least one field to the model definition."},
        {"not found, table only", TarnWellError::make(K::NotFound, "row 5"), context(std::nullopt, "users"),
         "not found: row 5", "table: users",
         "Check that the record exists before attempting to read/update/delete it."},
        {"not found, nothing known", TarnWellError::make(K::NotFound, "row 5"), ErrorContext{}, "not found: row 5",
         "no model/table context", "Check that the record exists before attempting to read/update/delete it."},
        {"conflict, capital Duplicate", TarnWellError::make(K::Conflict, "Duplicate key"), ErrorContext{},
         "conflict: Duplicate key", "no additional context",
         "The operation conflicts with an existing record. Check unique constraints."},
        {"conflict, duplicate", TarnWellError::make(K::Conflict, "duplicate key"), context("User", "users"),
         "conflict: duplicate key", "model: User, table: users",
         "Use upsert() instead of create() to handle duplicate key conflicts."},
        {"missing variable", TarnWellError::make(K::MissingEnvVar, "DATABASE_URL"), ErrorContext{},
         "environment variable DATABASE_URL not set",
         "The environment variable 'DATABASE_URL' must be set before creating a TarnWell connection.",
         "Set DATABASE_URL in your .env file or shell environment. Example: DATABASE_URL=sqlite::memory:"},
        {"taken node name", TarnWellError::with_fields(K::NodeRegistration, {"Order", "CreateOrder"}), ErrorContext{},
         "node registration failed for model 'Order': node type 'CreateOrder' is already registered",
         "Model 'Order' generates 11 node type names, and one of them is already registered. Node types are immutable "
         "after registration, so the earlier factory still serves that type.",
         "Register this model into a fresh NodeRegistry, or give it a name distinct from every other model registered "
         "into the same registry. Retrying will not help — the refusal is deterministic."},
        {"any other kind", TarnWellError::make(K::TenantRequired, "User"), context("User", std::nullopt),
         "tenant required: model User is multi-tenant but no tenant_id was provided", "model: User", std::nullopt},
    };
    for (const auto& c : cases) {
        const EnhancedError e = enhance_error(c.error, c.ctx);
        if (c.error.kind() == K::Database) {
            EXPECT_EQ(e.original_message, c.error.to_string()) << c.what;
        } else {
            EXPECT_EQ(e.original_message, c.original) << c.what;
        }
        EXPECT_EQ(e.context, c.context) << c.what;
        if (c.suggestion && c.suggestion->ends_with(". ")) {
            // The unique-value suggestion ends with the redacted driver text.
            ASSERT_TRUE(e.suggestion) << c.what;
            EXPECT_TRUE(e.suggestion->starts_with(*c.suggestion)) << *e.suggestion;
            EXPECT_TRUE(e.suggestion->ends_with("UNIQUE constraint failed: users.email")) << *e.suggestion;
        } else {
            EXPECT_EQ(e.suggestion, c.suggestion) << c.what;
        }
    }
    // The password of the URL never reaches a text.
    const EnhancedError masked = enhance_error(driver_error("boom"), full);
    EXPECT_EQ(masked.context.find("secret"), std::string::npos);
}

TEST(ErrorDiagnosis, RootCauseDetailsAndFix) {
    struct Case {
        TarnWellError error;
        std::string root_cause;
    } cases[] = {
        {driver_error("Duplicate entry 'alice@example.com' for key 'email'", "23000"),
         "Database-level error (connection, query, or constraint failure)"},
        {TarnWellError::make(K::MissingEnvVar, "DB"), "Missing environment variable: DB"},
        {TarnWellError::make(K::PoolNotFound, "main"), "Shared pool not found in registry: main"},
        {TarnWellError::make(K::TenantRequired, "User"),
         "Model 'User' requires tenant isolation but no tenant_id was provided"},
        {TarnWellError::make(K::TransactionFinished), "Transaction already committed or rolled back"},
        {TarnWellError::with_fields(K::ValidationFailed, {"validation failed: x", "1"}), "Field validation failed (1 error)"},
        {TarnWellError::with_fields(K::ValidationFailed, {"validation failed: x; y; z", "3"}),
         "Field validation failed (3 errors)"},
        {TarnWellError::with_fields(K::ParameterizedProduct, {"p", "a", "b"}),
         "Parameterized product 'p' is missing required parameters: a, b"},
        {TarnWellError::with_fields(K::ParameterizedProduct, {"p", "a"}),
         "Parameterized product 'p' is missing required parameter: a"},
        {TarnWellError::with_fields(K::ParameterizedProduct, {"p"}),
         "Parameterized product 'p' was called without any parameters; the product mode requires parameters even if "
         "no required names were declared"},
        {TarnWellError::with_fields(K::UnscopedNodeRefused, {"Person", "Read", "__tenant_id__"}),
         "Model 'Person' requires tenant isolation and node 'Read' applies no tenant predicate; destructive operation "
         "refused (fail-closed) — supply '__tenant_id__' in the workflow inputs, or declare 'allow_unscoped_nodes()' "
         "on the model for a deliberate cross-tenant operation"},
        {TarnWellError::with_fields(K::TenantScopedMethodRequired, {"Person", "bulk_update", "bulk_update_with_tenant"}),
         "Model 'Person' requires tenant isolation and 'bulk_update' applies no tenant predicate; write refused "
         "(fail-closed) — call 'bulk_update_with_tenant' with an explicit tenant_id"},
        {TarnWellError::with_fields(K::TenantScopeUnproven, {"src", "tenant_id"}),
         "Source 'src' is multi-tenant but its query does not constrain tenant column 'tenant_id'; read refused "
         "(fail-closed)"},
    };
    for (const auto& c : cases) {
        const ErrorDiagnosis d = diagnose_error(c.error, "sqlite::memory:");
        EXPECT_EQ(d.root_cause, c.root_cause);
    }
    // A driver error: its redacted text only in the details.
    const ErrorDiagnosis db = diagnose_error(cases[0].error, std::nullopt);
    EXPECT_EQ(db.details.rfind("database error: ", 0), 0u);
    EXPECT_EQ(db.details.find("alice@example.com"), std::string::npos) << db.details;
    EXPECT_EQ(db.suggested_fix, "Review the error message and check your TarnWell configuration.");
    // The enhancer's suggestion when it has one.
    EXPECT_EQ(diagnose_error(TarnWellError::make(K::NotFound, "x"), std::nullopt).suggested_fix,
              "Check that the record exists before attempting to read/update/delete it.");
    // Every kind has its own explanation.
    for (int k = 0; k <= static_cast<int>(K::NodeRegistration); ++k) {
        const auto kind = static_cast<K>(k);
        const TarnWellError e = kind == K::Database ? driver_error("x") : TarnWellError::make(kind, "x");
        EXPECT_FALSE(error_root_cause(e).empty()) << tarnwell_error_kind_name(kind);
    }
}

// Users of many tenants, and a plain model.
ModelRegistry models() {
    ModelRegistry registry;
    ModelDefinition user("User", "users");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    id.is_nullable = false;
    FieldDef name("name", FieldKind::Text);
    name.is_required = true;
    FieldDef email("email", FieldKind::Text);
    email.is_required = true;
    FieldDef tenant("tenant_id", FieldKind::Text);
    tenant.is_required = true;
    user.fields = {id, name, email, tenant};
    user.is_multi_tenant = true;
    user.with_timestamps();
    for (auto& f : user.fields) f.classification = DataClassification::Public;
    EXPECT_TRUE(registry.register_model(user, Dialect::Sqlite, "native"));
    ModelDefinition tag("Tag", "tags");
    FieldDef label("label", FieldKind::Text);
    label.is_required = true;
    tag.fields = {id, label};
    for (auto& f : tag.fields) f.classification = DataClassification::Public;
    EXPECT_TRUE(registry.register_model(tag, Dialect::Sqlite, "native"));
    return registry;
}

TEST(OperationExplanation, StatementsAndParameterTexts) {
    const ModelRegistry registry = models();
    const std::optional<std::string> acme = "acme";
    struct Case {
        const char* model;
        const char* data;
        const char* operation;
        std::optional<std::string> tenant;
        std::string expected;  // "sql | params" or the error text
    } cases[] = {
        {"Tag", R"({"id":3})", "read", std::nullopt, "| 3"},
        {"Tag", R"({})", "select", std::nullopt, "| NULL"},
        {"User", R"({"id":3})", "read", acme, "| 3, 'acme'"},
        {"Tag", R"({"id":3,"label":"abc"})", "update", std::nullopt, "| 'abc', 3"},
        {"Tag", R"({"id":3})", "delete", std::nullopt, "| 3"},
        {"Tag", R"({"label":"abc"})", "create", std::nullopt, "| 'abc'"},
        {"Tag", R"({"label":"abc"})", "Insert", std::nullopt,
         "configuration error: unknown operation 'Insert': valid operations are 'insert', 'select', 'update', 'delete'"},
        {"Nope", R"({})", "read", std::nullopt, "configuration error: model 'Nope' is not registered with this TarnWell instance"},
        {"User", R"({"id":3})", "read", std::string("   "),
         "tenant required: model User is multi-tenant but no tenant_id was provided"},
        {"User", R"({"id":3})", "read", std::nullopt,
         "tenant required: model User is multi-tenant but no tenant_id was provided"},
    };
    for (const auto& c : cases) {
        auto data = base::json::from_json<core::ValueMap>(c.data);
        ASSERT_TRUE(data);
        auto e = explain_operation(registry, c.model, *data, c.operation, c.tenant);
        if (!e) {
            EXPECT_EQ(e.error().to_string(), c.expected) << c.model << " " << c.operation;
            continue;
        }
        std::string params;
        for (const auto& p : e->params) params += (params.empty() ? "" : ", ") + p;
        EXPECT_EQ("| " + params, c.expected) << c.model << " " << c.operation << ": " << e->sql;
        EXPECT_EQ(e->estimated_rows, 1u);
        EXPECT_NE(e->sql.find("?"), std::string::npos) << e->sql;
    }
    auto insert = explain_operation(registry, "User", {{"name", "a"}, {"email", "b"}}, "insert", acme);
    ASSERT_TRUE(insert) << insert.error().to_string();
    EXPECT_TRUE(insert->sql.starts_with("INSERT INTO")) << insert->sql;

    // Display forms of every kind of value.
    EXPECT_EQ(explain_param_text(core::Value()), "NULL");
    EXPECT_EQ(explain_param_text(core::Value(true)), "true");
    EXPECT_EQ(explain_param_text(core::Value(42)), "42");
    EXPECT_EQ(explain_param_text(core::Value("abc")), "'abc'");
    EXPECT_EQ(explain_param_text(core::Value(core::ValueArray{1, 2, 3})), "[3 items]");
    EXPECT_EQ(explain_param_text(core::Value(core::ValueMap{{"a", 1}, {"b", 2}})), "{2 keys}");
}

TEST(OperationExplanation, DryRunCollectsEveryProblem) {
    const ModelRegistry registry = models();
    // An unknown key, a missing required field, and the builder refusing too.
    auto report = dry_run_operation(registry, "Tag", {{"colour", "red"}}, "insert", std::nullopt);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->warnings.size(), 3u);
    EXPECT_EQ(report->warnings[0], "unknown field 'colour' not in model 'Tag'");
    EXPECT_EQ(report->warnings[1], "required field 'label' is missing");
    EXPECT_TRUE(report->warnings[2].starts_with("query build failed: ")) << report->warnings[2];
    EXPECT_FALSE(report->valid);
    EXPECT_TRUE(report->sql.empty());
    EXPECT_TRUE(report->params.empty());

    // The tenant column is not asked for when the tenant fills it in.
    auto scoped = dry_run_operation(registry, "User", {{"name", "a"}, {"email", "b"}}, "create", "acme");
    ASSERT_TRUE(scoped);
    EXPECT_TRUE(scoped->valid) << (scoped->warnings.empty() ? "" : scoped->warnings.front());
    EXPECT_FALSE(scoped->sql.empty());
    auto unscoped = dry_run_operation(registry, "User", {{"name", "a"}, {"email", "b"}}, "create", std::nullopt);
    ASSERT_TRUE(unscoped);
    ASSERT_EQ(unscoped->warnings.size(), 2u);
    EXPECT_EQ(unscoped->warnings[0], "required field 'tenant_id' is missing");
    EXPECT_EQ(unscoped->warnings[1],
              "query build failed: tenant required: model User is multi-tenant but no tenant_id was provided");

    // Reads check no required fields; only an unregistered model fails.
    auto read = dry_run_operation(registry, "Tag", {{"id", 1}}, "read", std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->valid);
    EXPECT_EQ(read->params, std::vector<std::string>{"1"});
    auto missing = dry_run_operation(registry, "Nope", {}, "read", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "configuration error: model 'Nope' is not registered with this TarnWell instance");
}

}  // namespace
