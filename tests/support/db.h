#pragma once

#include <memory>
#include <string>
#include <string_view>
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
  // An open session of user `user_id` whose auth_token column holds
  // `stored` as it is.
  void PlantSession(int64_t id, int64_t user_id, const std::string& stored);

 private:
  TempDir dir_;
  store::Config config_;
};

// The sealed column text of `plain` under a key that no sealer of the test
// holds: what the store keeps after its key file was lost or replaced.
std::string SealedUnderLostKey(std::string_view plain);

// The rows of `query`, read through a connection of its own (so outside any
// statement log), each row's cells joined by "|", NULL as "NULL".
std::vector<std::string> FileRows(const std::string& db_path, const std::string& query);

}  // namespace testing_support
