// An engine's small life-cycle routines: binding a model to an engine, and
// closing a set of pools in order.
#include <gtest/gtest.h>

#include "base/sql/pool.hpp"
#include "engine_support.hpp"
#include "tarnwell/run/lifecycle.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

// Checks two engine routines through their results. The binding test passes copies of one valid
// model to bind_to_engine and looks at both the returned definition and the one passed in, since
// the source has to stay as it was. The closing test opens pools on files in a temporary
// directory, hands them to close_pools in one call and then questions each pool. Calls such as
// connect and acquire go through run, which hands back their result.
ModelDefinition item_model() {
    ModelDefinition m("Item", "items");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    m.fields = {id, FieldDef("label", FieldKind::Text)};
    return m;
}

TEST(EngineLifecycle, BindingAModelToAnEngine) {
    ModelDefinition pg = item_model();
    pg.dialect = Dialect::Postgres;
    struct Case {
        const char* what;
        std::optional<std::string> own_mode;
        Dialect engine;
        const char* engine_mode;
        Dialect dialect;
        const char* mode;
    } cases[] = {
        {"the engine's dialect, always", std::nullopt, Dialect::MySql, "native", Dialect::MySql, "native"},
        {"an unset type mode takes the engine's", std::nullopt, Dialect::Postgres, "any_compat", Dialect::Postgres,
         "any_compat"},
        {"a set type mode stays", std::string("native"), Dialect::Postgres, "any_compat", Dialect::Postgres, "native"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of pg, so a mode set for one row can't carry over
        // into the next.
        ModelDefinition source = pg;
        source.pg_type_mode = c.own_mode;
        auto bound = bind_to_engine(c.engine, c.engine_mode, source);
        ASSERT_TRUE(bound) << c.what;
        EXPECT_EQ(bound->dialect, c.dialect) << c.what;
        EXPECT_EQ(bound->pg_type_mode, std::optional<std::string>(c.mode)) << c.what;
        // The definition passed in is never changed.
        EXPECT_EQ(source.dialect, Dialect::Postgres) << c.what;
        EXPECT_EQ(source.pg_type_mode, c.own_mode) << c.what;
    }
    // An invalid definition is refused with its validation error.
    ModelDefinition bad = item_model();
    bad.table_name = "bad table";
    auto refused = bind_to_engine(Dialect::Sqlite, "native", bad);
    ASSERT_FALSE(refused);
    // Comparing with what validate() itself reports ties the refusal to that error without naming
    // its kind here.
    EXPECT_EQ(refused.error().kind(), bad.validate().error().kind());
}

TEST(EngineLifecycle, ClosingPoolsInOrder) {
    // An empty list ends at once.
    run(close_pools({}));
    // dir is declared before pools, so the pools are destroyed first and the directory of their
    // files last.
    TempDir dir;
    std::vector<std::shared_ptr<sql::Pool>> pools;
    for (const char* name : {"a.db", "b.db"}) {
        auto pool = run(sql::Pool::connect("sqlite:" + dir.file(name) + "?mode=rwc"));
        ASSERT_TRUE(pool) << pool.error().to_string();
        pools.push_back(*pool);
    }
    // A pool already closed closes again at no cost.
    pools[1]->close();
    run(close_pools(pools));
    for (const auto& pool : pools) {
        EXPECT_TRUE(pool->is_closed());
        EXPECT_EQ(pool->size(), 0u);
        auto refused = run(pool->acquire());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), sql::SqlErrorKind::PoolClosed);
    }
}

}  // namespace
