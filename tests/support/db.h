#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/store/core/config.h"
#include "daemon/store/sql/sqlite.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A database file in its own temporary folder, migrated to the newest
// schema, with a sealer whose key file lies beside it.
class MigratedDb {
 public:
  MigratedDb();
  store::sql::Database& Db() { return *config_.db; }
  const store::Config& Config() const { return config_; }
  std::string Path() const { return dir_.File("tolvaned.db"); }
  std::string KeyPath() const { return dir_.File("tolvaned.key"); }
  // Runs statements that must succeed (fixtures).
  void Exec(const std::string& statements);

 private:
  TempDir dir_;
  store::Config config_;
};

// The rows of `query`, read through a connection of its own (so outside any
// statement log), each row's cells joined by "|", NULL as "NULL".
std::vector<std::string> FileRows(const std::string& db_path, const std::string& query);

}  // namespace testing_support
