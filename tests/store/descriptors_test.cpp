// Every record descriptor agrees with the migrated database: columns, types,
// NULL clauses, foreign keys and the tables each relation walks through.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "daemon/store/entity/all.h"
#include "tests/support/db.h"

namespace store {
namespace {

struct TableColumn {
  std::string type;
  bool notnull = false;
};

struct ForeignKey {
  std::string table, from, to;
  // std::set needs this order. All three parts take part, so two keys from one table to the same
  // target stay apart by their own column.
  bool operator<(const ForeignKey& o) const {
    return std::tie(table, from, to) < std::tie(o.table, o.from, o.to);
  }
};

class DescriptorsTest : public ::testing::Test {
 protected:
  std::map<std::string, TableColumn> Columns(std::string_view table) {
    std::map<std::string, TableColumn> out;
    auto s = db_.Db().Query(fmt::format("PRAGMA table_info({})", sql::QuoteIdent(table)), {},
                            [&](const sql::Row& r) -> tolvane::Status {
                              // SQLite reports the declared type in upper case.
                              std::string type = r.Text(2);
                              for (char& ch : type) ch = static_cast<char>(std::tolower(ch));
                              out[r.Text(1)] = {type, r.Int64(3) != 0};
                              return {};
                            });
    EXPECT_TRUE(s.has_value());
    return out;
  }
  std::set<ForeignKey> ForeignKeys(std::string_view table) {
    std::set<ForeignKey> out;
    auto s = db_.Db().Query(fmt::format("PRAGMA foreign_key_list({})", sql::QuoteIdent(table)), {},
                            [&](const sql::Row& r) -> tolvane::Status {
                              out.insert({r.Text(2), r.Text(3), r.Text(4)});
                              return {};
                            });
    EXPECT_TRUE(s.has_value());
    return out;
  }
  testing_support::MigratedDb db_;
};

std::string_view TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::kInteger: return "integer";
    case ColumnType::kText: return "text";
    case ColumnType::kReal: return "real";
    case ColumnType::kBool: return "bool";
  }
  return "";
}

TEST_F(DescriptorsTest, ColumnsMatchTheTables) {
  // The fixed count keeps the loop from passing over an empty or shortened list. It has to change
  // together with the set of entities.
  ASSERT_EQ(AllEntities().size(), 34u);
  for (const EntityInfo& e : AllEntities()) {
    SCOPED_TRACE(std::string(e.table));
    auto table = Columns(e.table);
    // Equal sizes, together with the lookup of each descriptor column below, also catch a table
    // column that no descriptor names.
    ASSERT_EQ(table.size(), e.columns.size());
    EXPECT_EQ(e.columns[0].name, "id");
    for (const ColumnInfo& c : e.columns) {
      SCOPED_TRACE(std::string(c.name));
      auto it = table.find(std::string(c.name));
      ASSERT_NE(it, table.end());
      EXPECT_EQ(it->second.type, TypeName(c.type));
      // SQLite sets the flag only for a declared NOT NULL, so a primary key may read as nullable;
      // the id is left out for that reason.
      if (c.name != "id") {
        EXPECT_EQ(it->second.notnull, !c.nullable);
      }
      EXPECT_FALSE(c.optional && !c.nullable) << "a NOT NULL column never has an optional field";
    }
  }
}

TEST_F(DescriptorsTest, EdgesWalkRealForeignKeys) {
  for (const EntityInfo& e : AllEntities()) {
    for (const EdgeDef& edge : e.edges) {
      SCOPED_TRACE(std::string(e.table) + "." + std::string(edge.name));
      ASSERT_NE(EntityByTable(edge.target), nullptr);
      switch (edge.kind) {
        case EdgeKind::kManyToOne:
          EXPECT_TRUE(ForeignKeys(e.table).contains({std::string(edge.target),
                                                     std::string(edge.column), "id"}));
          break;
        case EdgeKind::kOneToMany:
          EXPECT_TRUE(ForeignKeys(edge.target).contains({std::string(e.table),
                                                          std::string(edge.column), "id"}));
          break;
        case EdgeKind::kManyToMany: {
          auto keys = ForeignKeys(edge.junction);
          // The first junction column refers to the owning side, whichever side the edge is read
          // from. For an inverse edge declared on B with target A, the owner is A, so
          // junction_columns[0] must reference A and junction_columns[1] must reference B.
          std::string owner(edge.inverse ? edge.target : e.table);
          std::string other(edge.inverse ? e.table : edge.target);
          EXPECT_TRUE(keys.contains({owner, std::string(edge.junction_columns[0]), "id"}));
          EXPECT_TRUE(keys.contains({other, std::string(edge.junction_columns[1]), "id"}));
          break;
        }
      }
    }
  }
}

TEST_F(DescriptorsTest, EveryForeignKeyColumnIsTheColumnOfAManyToOneEdge) {
  for (const EntityInfo& e : AllEntities()) {
    for (const ForeignKey& fk : ForeignKeys(e.table)) {
      SCOPED_TRACE(std::string(e.table) + "." + fk.from);
      bool found = false;
      for (const EdgeDef& edge : e.edges) {
        // One matching edge is enough. The target is compared as well as the column, so an edge
        // that uses the right column but leads to another table does not count.
        found |= edge.kind == EdgeKind::kManyToOne && edge.column == fk.from &&
                 edge.target == fk.table;
      }
      EXPECT_TRUE(found);
    }
  }
}

}  // namespace
}  // namespace store
