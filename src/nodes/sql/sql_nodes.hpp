#pragma once
// The SQL family of the node library: DatabaseConnectionNode opens named
// pools (PostgreSQL, MySQL/MariaDB, SQLite) in the shared pool registry,
// SQLQueryNode runs parameterised statements on them and SQLTransactionNode
// runs transactions, pinned to one connection each.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::sql {

std::unique_ptr<core::NodeFactory> make_database_connection_factory();
std::unique_ptr<core::NodeFactory> make_sql_query_factory();
std::unique_ptr<core::NodeFactory> make_sql_transaction_factory();

// One registration step each; a name already present keeps its factory.
void register_database_connection(core::NodeRegistry& registry);
void register_sql_query(core::NodeRegistry& registry);
void register_sql_transaction(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::sql
