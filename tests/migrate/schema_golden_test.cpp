// Compares a freshly migrated database with the schema that existing database
// files carry: tables, columns, keys, constraint names and indexes, letter for
// letter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/store/migrate/migrate.h"
#include "tests/migrate/migrate_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using migrate_test::Query;

constexpr bool NN = true;    // NOT NULL
constexpr bool NUL = false;  // NULL

struct Column {
  std::string name;
  // In lower case, as the CREATE TABLE text spells it. It is compared twice: with the type from
  // table_info, put into lower case first, and with the SQL text exactly as it stands.
  std::string type;
  // A nullable column must say NULL in the SQL text; leaving the clause out means the same to
  // SQLite but fails the letter for letter comparison.
  bool not_null;
};

struct ForeignKey {
  // The referencing column in the table that owns this entry. Keys over several columns cannot be
  // described here.
  std::string column;
  std::string table;       // referenced, always by its `id`
  std::string constraint;  // name of the table constraint
};

struct Index {
  // Index names are unique in the whole database, so the test uses them as map keys. Most follow
  // one of two patterns: "device_type_name_key" for a unique name, or the table without its
  // underscores followed by the columns, as in "coinalgorithm_coin_id_algorithm_id".
  std::string name;
  bool unique;
  // In index order, which matters: an index on (a, b) serves lookups by a alone, but one on (b, a)
  // does not.
  std::vector<std::string> columns;
};

// Columns after `id`, which every table has first as
// "integer NOT NULL PRIMARY KEY AUTOINCREMENT".
struct Table {
  std::string name;
  // In the order of the table itself, since the position becomes the expected cid: the entry at
  // index 0 must have cid 1, right after `id`. A column added with ALTER TABLE goes to the end,
  // even behind the foreign key columns, as `power_limit` and `fan_speed` do in
  // device_algorithm_combination_configuration.
  std::vector<Column> columns;
  std::vector<ForeignKey> foreign_keys;  // in column order
  // The order of the entries does not matter, because they are compared through a map keyed by
  // name.
  std::vector<Index> indexes;
};

// Built on the first call and then shared by the tests through a reference. A migration that
// changes a record table must be matched by an edit here and, if it adds or drops tables, keys or
// indexes, by new totals in GoldenDataHasTheDocumentedShape.
const std::vector<Table>& Golden() {
  // Names that break the usual pattern are meant to stay: "computer_user_users" refers to the
  // table `user`, and "device_device_type_type" to `device_type`. Existing files carry these
  // spellings, so making them regular here would fail against the migrated schema.
  static const std::vector<Table> tables = {
      {"algorithm", {{"name", "text", NN}}, {}, {{"algorithm_name_key", true, {"name"}}}},
      {"algorithm_combination", {}, {}, {}},
      {"algorithm_combination_element",
       {{"order", "integer", NN},
        {"algorithm_combination_id", "integer", NN},
        {"coin_algorithm_id", "integer", NN}},
       {{"algorithm_combination_id", "algorithm_combination",
         "algorithm_combination_element_algorithm_combination_algorithm_combination"},
        {"coin_algorithm_id", "coin_algorithm",
         "algorithm_combination_element_coin_algorithm_coin_algorithm"}},
       {{"algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id",
         true,
         {"algorithm_combination_id", "coin_algorithm_id"}},
        {"algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id_order",
         true,
         {"algorithm_combination_id", "coin_algorithm_id", "order"}}}},
      {"algorithm_combination_implementation",
       {{"miner_version_id", "integer", NN}, {"algorithm_combination_id", "integer", NN}},
       {{"miner_version_id", "miner_version",
         "algorithm_combination_implementation_miner_version_miner_version"},
        {"algorithm_combination_id", "algorithm_combination",
         "algorithm_combination_implementation_algorithm_combination_algorithm_combination"}},
       {{"algorithmcombinationimplementation_miner_version_id_algorithm_combination_id",
         true,
         {"miner_version_id", "algorithm_combination_id"}}}},
      {"balance",
       {{"total", "real", NN},
        {"withdrawable", "real", NN},
        {"updated_at", "integer", NN},
        {"user_id", "integer", NN}},
       {{"user_id", "user", "balance_user_user"}},
       {}},
      {"benchmark_reset",
       {{"reading_id", "integer", NN}},
       {{"reading_id", "reading", "benchmark_reset_reading_reading"}},
       {}},
      {"bus", {{"name", "text", NN}}, {}, {{"bus_name_key", true, {"name"}}}},
      {"coin", {{"name", "text", NN}}, {}, {{"coin_name_key", true, {"name"}}}},
      {"coin_algorithm",
       {{"coin_id", "integer", NN}, {"algorithm_id", "integer", NN}},
       {{"coin_id", "coin", "coin_algorithm_coin_coin"},
        {"algorithm_id", "algorithm", "coin_algorithm_algorithm_algorithm"}},
       {{"coinalgorithm_coin_id_algorithm_id", true, {"coin_id", "algorithm_id"}}}},
      {"coin_algorithm_profitability",
       {{"profitability", "real", NN},
        {"updated_at", "integer", NN},
        {"coin_algorithm_id", "integer", NN}},
       {{"coin_algorithm_id", "coin_algorithm",
         "coin_algorithm_profitability_coin_algorithm_coin_algorithm"}},
       {}},
      {"coin_algorithm_reading",
       {{"hashrate", "integer", NN},
        {"process_device_reading_id", "integer", NN},
        {"coin_algorithm_id", "integer", NN}},
       {{"process_device_reading_id", "process_device_reading",
         "coin_algorithm_reading_process_device_reading_process_device_reading"},
        {"coin_algorithm_id", "coin_algorithm",
         "coin_algorithm_reading_coin_algorithm_coin_algorithm"}},
       {{"coinalgorithmreading_process_device_reading_id", false, {"process_device_reading_id"}}}},
      {"computer",
       {{"name", "text", NUL},
        {"created_at", "integer", NN},
        {"server_computer_id", "integer", NUL},
        {"system_manufacturer", "text", NUL},
        {"system_product_name", "text", NUL},
        {"system_version", "text", NUL},
        {"system_serial_number", "text", NUL},
        {"system_uuid", "text", NUL},
        {"system_family", "text", NUL},
        {"motherboard_manufacturer", "text", NUL},
        {"motherboard_product_name", "text", NUL},
        {"motherboard_version", "text", NUL},
        {"motherboard_serial_number", "text", NUL},
        {"user_id", "integer", NN},
        {"ip_country", "text", NUL},
        {"ip_country_updated_at", "integer", NUL}},
       {{"user_id", "user", "computer_user_users"}},
       {}},
      {"currency", {{"name", "text", NN}}, {}, {{"currency_name_key", true, {"name"}}}},
      {"currency_rate",
       {{"rate", "real", NN}, {"updated_at", "integer", NN}, {"currency_id", "integer", NN}},
       {{"currency_id", "currency", "currency_rate_currency_currency"}},
       {}},
      {"device",
       {{"name", "text", NN},
        {"pci_class_code", "integer", NUL},
        {"pci_vendor_id", "integer", NUL},
        {"pci_device_id", "integer", NUL},
        {"pci_subsystem_vendor_id", "integer", NUL},
        {"pci_subsystem_id", "integer", NUL},
        {"pci_revision_id", "integer", NUL},
        {"uuid", "text", NUL},
        {"architecture", "text", NUL},
        {"memory_size", "integer", NUL},
        {"computer_id", "integer", NN},
        {"type_id", "integer", NN},
        {"vendor_id", "integer", NN},
        {"integrated", "bool", NUL}},
       {{"computer_id", "computer", "device_computer_computer"},
        {"type_id", "device_type", "device_device_type_type"},
        {"vendor_id", "vendor", "device_vendor_vendor"}},
       {}},
      {"device_algorithm_combination_configuration",
       {{"disabled", "bool", NUL},
        {"core_clock_locked", "integer", NUL},
        {"memory_clock_locked", "integer", NUL},
        {"core_clock_vf_offset", "integer", NUL},
        {"memory_clock_vf_offset", "integer", NUL},
        {"device_id", "integer", NN},
        {"algorithm_combination_id", "integer", NN},
        {"power_limit", "integer", NUL},
        {"fan_speed", "integer", NUL}},
       {{"device_id", "device", "device_algorithm_combination_configuration_device_device"},
        {"algorithm_combination_id", "algorithm_combination",
         "device_algorithm_combination_configuration_algorithm_combination_algorithm_"
         "combination"}},
       {{"devicealgorithmcombinationconfiguration_device_id_algorithm_combination_id",
         true,
         {"device_id", "algorithm_combination_id"}}}},
      {"device_algorithm_combination_miner_configuration",
       {{"disabled", "bool", NUL},
        {"device_id", "integer", NN},
        {"algorithm_combination_id", "integer", NN},
        {"miner_id", "integer", NN}},
       {{"device_id", "device", "device_algorithm_combination_miner_configuration_device_device"},
        {"algorithm_combination_id", "algorithm_combination",
         "device_algorithm_combination_miner_configuration_algorithm_combination_algorithm_"
         "combination"},
        {"miner_id", "miner", "device_algorithm_combination_miner_configuration_miner_miner"}},
       {{"devicealgorithmcombinationminerconfiguration_device_id_algorithm_combination_id_miner_"
         "id",
         true,
         {"device_id", "algorithm_combination_id", "miner_id"}}}},
      {"device_configuration",
       {{"disabled", "bool", NUL}, {"device_id", "integer", NN}},
       {{"device_id", "device", "device_configuration_device_device"}},
       {}},
      {"device_family",
       {{"device_type_id", "integer", NN}, {"vendor_id", "integer", NN}},
       {{"device_type_id", "device_type", "device_family_device_type_device_type"},
        {"vendor_id", "vendor", "device_family_vendor_vendor"}},
       {{"devicefamily_device_type_id_vendor_id", true, {"device_type_id", "vendor_id"}}}},
      {"device_reading",
       {{"address", "integer", NN},
        {"core_temperature", "integer", NUL},
        {"memory_temperature", "integer", NUL},
        {"power_usage", "integer", NUL},
        {"core_clock", "integer", NUL},
        {"memory_clock", "integer", NUL},
        {"fan_speed", "integer", NUL},
        {"reading_id", "integer", NN},
        {"device_id", "integer", NN},
        {"bus_id", "integer", NN}},
       {{"reading_id", "reading", "device_reading_reading_reading"},
        {"device_id", "device", "device_reading_device_device"},
        {"bus_id", "bus", "device_reading_bus_bus"}},
       {}},
      {"device_type", {{"name", "text", NN}}, {}, {{"device_type_name_key", true, {"name"}}}},
      {"miner",
       {{"name", "text", NN}, {"updated_at", "integer", NN}},
       {},
       {{"miner_name_key", true, {"name"}}}},
      {"miner_version",
       {{"version", "text", NN},
        {"published_at", "integer", NN},
        {"description", "text", NN},
        {"download_url", "text", NN},
        {"download_size", "integer", NN},
        {"miner_id", "integer", NN},
        {"digest", "text", NUL}},
       {{"miner_id", "miner", "miner_version_miner_miner"}},
       {{"minerversion_miner_id_version", true, {"miner_id", "version"}}}},
      {"network_card",
       {{"created_at", "integer", NN}, {"mac_address", "text", NN}, {"computer_id", "integer", NN}},
       {{"computer_id", "computer", "network_card_computer_computer"}},
       {{"networkcard_computer_id_mac_address", true, {"computer_id", "mac_address"}}}},
      {"pool",
       {{"host", "text", NN},
        {"updated_at", "integer", NN},
        {"port", "integer", NN},
        {"ssl_port", "integer", NN},
        {"wallet", "text", NN},
        {"worker", "text", NN},
        {"password", "text", NN},
        {"computer_id", "integer", NN},
        {"coin_algorithm_id", "integer", NN}},
       {{"computer_id", "computer", "pool_computer_computer"},
        {"coin_algorithm_id", "coin_algorithm", "pool_coin_algorithm_coin_algorithm"}},
       {{"pool_computer_id_coin_algorithm_id_host",
         true,
         {"computer_id", "coin_algorithm_id", "host"}}}},
      {"process",
       {{"pid", "integer", NUL},
        {"created_at", "integer", NN},
        {"started_at", "integer", NUL},
        {"start_error_code", "integer", NUL},
        {"running_at", "integer", NUL},
        {"stopped_at", "integer", NUL},
        {"exited_at", "integer", NUL},
        {"exit_code", "integer", NUL},
        {"dead_at", "integer", NUL},
        {"miner_version_id", "integer", NN},
        {"algorithm_combination_id", "integer", NN},
        {"reading_id", "integer", NN}},
       {{"miner_version_id", "miner_version", "process_miner_version_miner_version"},
        {"algorithm_combination_id", "algorithm_combination",
         "process_algorithm_combination_algorithm_combination"},
        {"reading_id", "reading", "process_reading_reading"}},
       {{"process_algorithm_combination_id_miner_version_id",
         false,
         {"algorithm_combination_id", "miner_version_id"}}}},
      {"process_device",
       {{"process_id", "integer", NN},
        {"device_id", "integer", NN},
        {"core_clock_locked", "integer", NUL},
        {"memory_clock_locked", "integer", NUL},
        {"core_clock_vf_offset", "integer", NUL},
        {"memory_clock_vf_offset", "integer", NUL},
        {"power_limit", "integer", NUL},
        {"fan_speed", "integer", NUL}},
       {{"process_id", "process", "process_device_process_process"},
        {"device_id", "device", "process_device_device_device"}},
       {{"processdevice_process_id_device_id", true, {"process_id", "device_id"}}}},
      {"process_device_reading",
       {{"reading_id", "integer", NN}, {"process_device_id", "integer", NN}},
       {{"reading_id", "reading", "process_device_reading_reading_reading"},
        {"process_device_id", "process_device",
         "process_device_reading_process_device_process_device"}},
       {{"processdevicereading_process_device_id", false, {"process_device_id"}}}},
      {"process_pool",
       {{"process_id", "integer", NN}, {"pool_id", "integer", NN}},
       {{"process_id", "process", "process_pool_process_process"},
        {"pool_id", "pool", "process_pool_pool_pool"}},
       {{"processpool_process_id_pool_id", true, {"process_id", "pool_id"}}}},
      {"reading",
       {{"timestamp", "integer", NN}, {"computer_id", "integer", NN}},
       {{"computer_id", "computer", "reading_computer_computer"}},
       {}},
      {"session",
       {{"created_at", "integer", NN},
        {"auth_token", "text", NUL},
        {"ended_at", "integer", NUL},
        {"user_id", "integer", NN}},
       {{"user_id", "user", "session_user_user"}},
       {}},
      {"support",
       {{"algorithm_combination_implementation_id", "integer", NN},
        {"device_family_id", "integer", NN}},
       {{"algorithm_combination_implementation_id", "algorithm_combination_implementation",
         "support_algorithm_combination_implementation_algorithm_combination_implementation"},
        {"device_family_id", "device_family", "support_device_family_device_family"}},
       {{"support_algorithm_combination_implementation_id_device_family_id",
         true,
         {"algorithm_combination_implementation_id", "device_family_id"}}}},
      {"user",
       {{"username", "text", NN}, {"created_at", "integer", NN}},
       {},
       {{"user_username_key", true, {"username"}}}},
      {"vendor", {{"name", "text", NN}}, {}, {{"vendor_name_key", true, {"name"}}}},
  };
  return tables;
}

// What versions 14 and 15 add beside the records' schema for the history
// summaries: three indexes on record tables, tables of derived rows that no
// record maps (they are rebuilt from the history when needed), the views
// the triggers read through, the triggers, each on its table, and the
// numbering of every candidate's changes.
struct AddedIndex {
  std::string name;
  // Needed because these indexes are listed apart from their tables, while an Index in Golden()
  // takes the table from its owner.
  std::string table;
  std::vector<std::string> columns;
  // The exact end of the CREATE INDEX text. SQLite keeps the condition of a partial index in that
  // text, and index_list tells only that there is one.
  std::string where;  // of a partial index; empty otherwise
};
// The first three lie on tables of Golden() and the last two on summary tables. They are kept out
// of Golden() so that its index counts describe the record schema alone. There is no flag for
// uniqueness: the test expects each of them to be plain.
const std::vector<AddedIndex> kSummaryIndexes = {
    {"benchmarkreset_reading_id", "benchmark_reset", {"reading_id"}, ""},
    {"process_dead_at", "process", {"dead_at"}, "WHERE `dead_at` IS NULL"},
    {"processdevice_device_id", "process_device", {"device_id"}, ""},
    {"summarycandidate_device_id_algorithm_combination_id_miner_version_id",
     "summary_candidate",
     {"device_id", "algorithm_combination_id", "miner_version_id"},
     ""},
    {"summarychange_seq", "summary_change", {"seq"}, ""},
};
// Sets, since sqlite_master lists objects in no order the test should rely on. These tables are
// compared by name; the checks of columns and foreign keys walk through Golden() and do not reach
// them.
const std::set<std::string> kSummaryTables = {
    "summary_candidate", "summary_candidate_process", "summary_candidate_sample",
    "summary_change",    "summary_device_slot",       "summary_reading_span",
    "summary_state"};
// Views have a type of their own in sqlite_master, so they do not count among the tables.
const std::set<std::string> kSummaryViews = {"summary_candidate_run",
                                             "summary_process_device_candidate", "summary_sample"};
// trigger -> its table
const std::map<std::string, std::string> kSummaryTriggers = {
    {"summary_benchmark_reset_insert", "benchmark_reset"},
    {"summary_benchmark_reset_update", "benchmark_reset"},
    {"summary_coin_algorithm_reading_insert", "coin_algorithm_reading"},
    {"summary_coin_algorithm_reading_update", "coin_algorithm_reading"},
    {"summary_device_reading_insert", "device_reading"},
    {"summary_device_reading_update", "device_reading"},
    {"summary_process_device_insert", "process_device"},
    {"summary_process_device_reading_insert", "process_device_reading"},
    {"summary_process_device_reading_update", "process_device_reading"},
    {"summary_process_device_update", "process_device"},
    {"summary_process_moved", "process"},
    {"summary_process_started", "process"},
    {"summary_process_update", "process"},
    {"summary_reading_update", "reading"},
    {"summary_rebuild", "summary_state"},
    {"summary_reading_delete", "reading"},
    {"summary_device_reading_delete", "device_reading"},
    {"summary_process_delete", "process"},
    {"summary_process_device_delete", "process_device"},
    {"summary_process_device_reading_delete", "process_device_reading"},
    {"summary_coin_algorithm_reading_delete", "coin_algorithm_reading"},
    {"summary_benchmark_reset_delete", "benchmark_reset"},
    {"summary_candidate_sample_insert", "summary_candidate_sample"},
    {"summary_candidate_sample_moved", "summary_candidate_sample"},
    {"summary_candidate_sample_update", "summary_candidate_sample"},
    {"summary_candidate_sample_delete", "summary_candidate_sample"},
    {"summary_candidate_process_insert", "summary_candidate_process"},
    {"summary_candidate_process_moved", "summary_candidate_process"},
    {"summary_candidate_process_update", "summary_candidate_process"},
    {"summary_candidate_process_delete", "summary_candidate_process"},
    {"summary_candidate_delete", "summary_candidate"},
};

class MigrateSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = migrate_test::Open(dir_.File("tolvaned.db"));
    ASSERT_NE(db_, nullptr);
    // ASSERT in SetUp keeps the test body from running on a half migrated schema, where each
    // comparison would fail and hide the real cause.
    auto migrated = store::migrate::UpEmbedded(*db_);
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }

  // Returns the CREATE TABLE text as SQLite stores it, including columns added later by ALTER
  // TABLE. An unknown table gives an empty string, so a check for some text in it fails instead of
  // reading a row that is not there. The name goes into the query unescaped and must not contain a
  // quote.
  std::string TableSql(const std::string& table) {
    auto rows = Query(
        *db_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }

  // Comes before db_ so that it is destroyed after it, once this handle to the file has been
  // released.
  testing_support::TempDir dir_;
  std::shared_ptr<store::sql::Database> db_;
};

TEST_F(MigrateSchemaTest, GoldenDataHasTheDocumentedShape) {
  // Guards the table below against slips while it is edited.
  size_t foreign_keys = 0, unique = 0, plain = 0;
  // Adds up the entries without looking at the database. A line lost or doubled while editing thus
  // fails here with a plain number, apart from any failure in the migrations.
  for (const Table& t : Golden()) {
    foreign_keys += t.foreign_keys.size();
    // The conditional picks one of the two counters and the increment applies to the one picked.
    for (const Index& i : t.indexes) (i.unique ? unique : plain)++;
  }
  // These totals come back in other checks: 34 tables are part of the 43 that the runner test
  // counts, and the 21 unique and 3 plain indexes are part of the 29 found in the database.
  EXPECT_EQ(Golden().size(), 34u);
  EXPECT_EQ(foreign_keys, 44u);
  EXPECT_EQ(unique, 21u);
  EXPECT_EQ(plain, 3u);
}

TEST_F(MigrateSchemaTest, HoldsExactlyTheTablesOfTheSchema) {
  // Neither belongs to the records: the first is the runner's own, and SQLite creates the second
  // by itself once a table uses AUTOINCREMENT.
  std::set<std::string> want = {"goose_db_version", "sqlite_sequence"};
  for (const Table& t : Golden()) want.insert(t.name);
  want.insert(kSummaryTables.begin(), kSummaryTables.end());
  std::set<std::string> got;
  for (const auto& row : Query(*db_, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    got.insert(row[0]);
  }
  // Comparing whole sets catches a table too many as well as one missing, for example a temporary
  // table that a rebuild failed to drop.
  EXPECT_EQ(got, want);

  std::set<std::string> views;
  std::map<std::string, std::string> triggers;
  // Asks for whatever is neither table nor index, so that an object of an unexpected type is seen
  // and not silently filtered out.
  for (const auto& row : Query(*db_,
                               "SELECT type, name, tbl_name FROM sqlite_master WHERE type NOT IN "
                               "('table', 'index')")) {
    if (row[0] == "view") {
      views.insert(row[1]);
    } else {
      EXPECT_EQ(row[0], "trigger") << row[1];
      // For a trigger, tbl_name is the table it fires on. A trigger moved to another table under
      // the same name therefore fails the comparison below.
      triggers[row[1]] = row[2];
    }
  }
  EXPECT_EQ(views, kSummaryViews);
  EXPECT_EQ(triggers, kSummaryTriggers);
}

TEST_F(MigrateSchemaTest, ColumnsMatchInOrderTypeAndNullability) {
  for (const Table& t : Golden()) {
    SCOPED_TRACE(t.name);
    // cid, name, type, notnull, dflt_value, pk; SQLite reports some types in
    // upper case, so their exact spelling is read from the table's SQL below.
    auto info = Query(*db_, "PRAGMA table_info(`" + t.name + "`)");
    // Only the type is changed, and only for this comparison; the expected types are in lower case
    // already.
    for (auto& row : info) std::transform(row[2].begin(), row[2].end(), row[2].begin(), ::tolower);
    // The row for `id`, which Golden() leaves out. The fifth value is the text "NULL", which is
    // how Query shows a missing default.
    std::vector<std::vector<std::string>> want = {{"0", "id", "integer", "1", "NULL", "1"}};
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const Column& c = t.columns[i];
      // Index i becomes cid i + 1 because `id` takes 0. For `total` in `balance`, i is 0 and the
      // row is {"1", "total", "real", "1", "NULL", "0"}. The last two values state that the column
      // has no default and is not part of the primary key.
      want.push_back({std::to_string(i + 1), c.name, c.type, c.not_null ? "1" : "0", "NULL", "0"});
    }
    // Compares all rows at once, so an extra column fails as well as a missing, renamed or moved
    // one.
    EXPECT_EQ(info, want);

    const std::string sql = TableSql(t.name);
    EXPECT_THAT(sql, ::testing::HasSubstr("(`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT"));
    for (const Column& c : t.columns) {
      // For example "`name` text NOT NULL" or "`pid` integer NULL". The backticks belong to the
      // search text, so `name` cannot be found inside `username`.
      const std::string definition =
          "`" + c.name + "` " + c.type + (c.not_null ? " NOT NULL" : " NULL");
      const size_t at = sql.find(definition);
      EXPECT_NE(at, std::string::npos) << definition;
      // EXPECT_NE does not stop the test, so the position must be checked again before it is used
      // as an index.
      if (at != std::string::npos) {
        // Followed by the next definition or the end, never by another clause.
        const char after = sql[at + definition.size()];
        // A DEFAULT or COLLATE clause would begin with a space here and fail, although the
        // definition before it matches.
        EXPECT_TRUE(after == ',' || after == ')') << definition;
      }
    }
  }
}

TEST_F(MigrateSchemaTest, ForeignKeysCascadeWithTheirConstraintNames) {
  // The groups are the constraint name, the column and the referenced table. The reference to `id`
  // and the ON DELETE CASCADE are fixed parts, so a key written in any other way is not matched
  // and is then missing from the list compared below.
  const std::regex constraint(
      "CONSTRAINT `([^`]+)` FOREIGN KEY \\(`([^`]+)`\\) REFERENCES `([^`]+)` \\(`id`\\) ON DELETE "
      "CASCADE");
  for (const Table& t : Golden()) {
    SCOPED_TRACE(t.name);
    // id, seq, table, from, to, on_update, on_delete, match
    std::set<std::vector<std::string>> got;
    for (const auto& row : Query(*db_, "PRAGMA foreign_key_list(`" + t.name + "`)")) {
      // Leaves out id and seq, which are SQLite's own numbering of the keys. The set also drops
      // the order of the rows, which need not follow the order in the table; that order is checked
      // through the SQL text.
      got.insert({row[2], row[3], row[4], row[5], row[6], row[7]});
    }
    std::set<std::vector<std::string>> want;
    for (const ForeignKey& fk : t.foreign_keys) {
      // NO ACTION and NONE are what SQLite reports when the table has no ON UPDATE or MATCH
      // clause. For `balance` the expected row is {"user", "user_id", "id", "NO ACTION",
      // "CASCADE", "NONE"}.
      want.insert({fk.table, fk.column, "id", "NO ACTION", "CASCADE", "NONE"});
    }
    EXPECT_EQ(got, want);

    // The names live only in the table's SQL text, in column order.
    std::vector<std::vector<std::string>> named;
    const std::string sql = TableSql(t.name);
    // The iterator refers to the string it searches, so sql must be a named variable that outlives
    // the loop; a temporary from TableSql would not do. The default constructed iterator marks the
    // end.
    for (std::sregex_iterator it(sql.begin(), sql.end(), constraint), end; it != end; ++it) {
      named.push_back({(*it)[1], (*it)[2], (*it)[3]});
    }
    std::vector<std::vector<std::string>> want_named;
    for (const ForeignKey& fk : t.foreign_keys) {
      want_named.push_back({fk.constraint, fk.column, fk.table});
    }
    EXPECT_EQ(named, want_named);
    EXPECT_THAT(sql, ::testing::Not(::testing::HasSubstr("ON UPDATE")));
  }
}

TEST_F(MigrateSchemaTest, HoldsExactlyTheIndexesOfTheSchema) {
  // name -> (table, unique, columns)
  std::map<std::string, std::tuple<std::string, bool, std::vector<std::string>>> want;
  for (const Table& t : Golden()) {
    // Keyed by index name; the table comes from the entry that owns the index.
    for (const Index& i : t.indexes) want[i.name] = {t.name, i.unique, i.columns};
  }
  for (const AddedIndex& i : kSummaryIndexes) {
    // Plain by expectation, so a summary index that was created as unique fails the final
    // comparison.
    want[i.name] = {i.table, false, i.columns};
    auto sql = Query(*db_, "SELECT sql FROM sqlite_master WHERE name = '" + i.name + "'");
    // Must hold before the first row is read below. It also fails for a name that is missing from
    // the database.
    ASSERT_EQ(sql.size(), 1u);
    // The tuples compared at the end say nothing about a condition, so partial indexes are told
    // apart here by their SQL text. An index that should cover all rows must not have one.
    if (i.where.empty()) {
      EXPECT_THAT(sql[0][0], ::testing::Not(::testing::HasSubstr("WHERE"))) << i.name;
    } else {
      // The condition has to close the statement, so a longer one that merely begins the same way,
      // such as one with an added AND, is rejected.
      EXPECT_THAT(sql[0][0], ::testing::EndsWith(i.where)) << i.name;
    }
  }
  std::map<std::string, std::tuple<std::string, bool, std::vector<std::string>>> got;
  // Lists every index in the file, including those SQLite creates by itself for a UNIQUE clause
  // inside CREATE TABLE. Such an index would appear under a name that is not expected and fail the
  // test, so uniqueness has to come from separately named indexes.
  for (const auto& row :
       Query(*db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'")) {
    const std::string& name = row[0];
    const std::string& table = row[1];
    // Stays false if index_list does not name the index, which then shows up as a mismatch for an
    // index expected to be unique.
    bool unique = false;
    // seq, name, unique, origin, partial
    for (const auto& entry : Query(*db_, "PRAGMA index_list(`" + table + "`)")) {
      // index_list is asked per table and returns all its indexes, so the right one is picked by
      // name.
      if (entry[1] == name) unique = entry[2] == "1";
    }
    std::vector<std::string> columns;
    // seqno, cid, name
    for (const auto& column : Query(*db_, "PRAGMA index_info(`" + name + "`)")) {
      // index_info gives the columns by their position in the index, so the vector keeps the order
      // that Golden() demands.
      columns.push_back(column[2]);
    }
    got[name] = {table, unique, columns};
  }
  // The 21 unique and 3 plain indexes of the records plus the 5 added for the summaries. If the
  // maps differ as well, this tells at once whether an index is missing or too many.
  EXPECT_EQ(got.size(), 29u);
  EXPECT_EQ(got, want);
}

TEST_F(MigrateSchemaTest, VersionTableHasItsFourColumns) {
  // Here the types are compared in upper case, as this table declares them, unlike the record
  // tables. `id` shows 0 for NOT NULL because the column is declared without that clause, and the
  // default appears without its outer brackets.
  EXPECT_EQ(Query(*db_, "PRAGMA table_info(goose_db_version)"),
            (migrate_test::Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                                {"1", "version_id", "INTEGER", "1", "NULL", "0"},
                                {"2", "is_applied", "INTEGER", "1", "NULL", "0"},
                                {"3", "tstamp", "TIMESTAMP", "0", "datetime('now')", "0"}}));
  // table_info does not show AUTOINCREMENT, so it is looked up in the SQL text.
  EXPECT_THAT(TableSql("goose_db_version"), ::testing::HasSubstr("AUTOINCREMENT"));
}

}  // namespace
