#include "tests/support/db.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/store/migrate/migrate.h"
#include "platform/data_protection.h"

namespace testing_support {

MigratedDb::MigratedDb() {
  auto db = store::sql::Database::Open(dir_.File("tolvaned.db"));
  if (!db) throw std::runtime_error(db.error().Message());
  config_.db = *db;
  config_.sealer = platform::NewKeyFileProtection(KeyPath());
  tolvane::log::SetSinkForTesting([](std::string_view) {});
  auto migrated = store::migrate::UpEmbedded(*config_.db);
  tolvane::log::SetSinkForTesting(nullptr);
  if (!migrated) throw std::runtime_error(migrated.error().Message());
}

void MigratedDb::Exec(const std::string& statements) {
  size_t start = 0;
  while (start < statements.size()) {
    size_t end = statements.find(";\n", start);
    if (end == std::string::npos) end = statements.size();
    std::string one = statements.substr(start, end - start);
    start = end + 2;
    if (one.find_first_not_of(" \n\t") == std::string::npos) continue;
    auto r = config_.db->Exec(one);
    ASSERT_TRUE(r.has_value()) << one << ": " << r.error().Message();
  }
}

}  // namespace testing_support
