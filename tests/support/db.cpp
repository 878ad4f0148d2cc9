/*
 * Gives tests a migrated database with its sealer, and helpers to fill it and read it back. The
 * MigratedDb constructor opens the file, sets up the sealer and runs the migrations, throwing if
 * opening or migrating fails. Exec and PlantSession then write through that same connection, while
 * FileRows opens another one from a path. SealedUnderLostKey stands apart and produces a column
 * text sealed by a sealer of its own.
 */
#include "tests/support/db.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/store/core/seal.h"
#include "daemon/store/migrate/migrate.h"
#include "platform/data_protection.h"

namespace testing_support {

MigratedDb::MigratedDb() {
  auto db = store::sql::Database::Open(dir_.File("tolvaned.db"));
  if (!db) throw std::runtime_error(db.error().Message());
  config_.db = *db;
  config_.sealer = platform::NewDataProtection(KeyPath());
  tolvane::log::SetSinkForTesting([](std::string_view) {});
  auto migrated = store::migrate::UpEmbedded(*config_.db);
  // Restored before the result is checked, so a failed migration does not leave the log silenced.
  tolvane::log::SetSinkForTesting(nullptr);
  if (!migrated) throw std::runtime_error(migrated.error().Message());
}

void MigratedDb::Exec(const std::string& statements) {
  size_t start = 0;
  while (start < statements.size()) {
    // Only a semicolon directly before a newline splits: "A; B;\nC" runs as "A; B" and then "C". A
    // last statement needs no terminator.
    size_t end = statements.find(";\n", start);
    if (end == std::string::npos) end = statements.size();
    std::string one = statements.substr(start, end - start);
    start = end + 2;
    if (one.find_first_not_of(" \n\t") == std::string::npos) continue;
    auto r = config_.db->Exec(one);
    // A failure leaves only this function: later statements are skipped, but the calling test runs
    // on.
    ASSERT_TRUE(r.has_value()) << one << ": " << r.error().Message();
  }
}

void MigratedDb::PlantSession(int64_t id, int64_t user_id, const std::string& stored) {
  std::vector<store::sql::Value> args = {id, stored, user_id};
  auto r = config_.db->Exec(
      "INSERT INTO session (id, created_at, auth_token, user_id) VALUES (?, 1, ?, ?)", args);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

#ifdef _WIN32
namespace {

// The system's protection has no key file to lose: what no key unseals is
// bytes in the sealed form that the system never sealed.
class NobodysSeal final : public platform::DataProtection {
 public:
  tolvane::Result<std::string> Seal(std::string_view plain) override {
    // The length follows the input, so 5 bytes give 69, but the content does not: it starts 7,
    // 138, 13 for any text.
    std::string bytes(64 + plain.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return bytes;
  }
  tolvane::Result<std::string> Unseal(std::string_view) override {
    return tolvane::Fail("not sealed here");
  }
};

}  // namespace
#endif

std::string SealedUnderLostKey(std::string_view plain) {
#ifdef _WIN32
  auto sealer = std::make_shared<NobodysSeal>();
#else
  // The key path lies in a folder local to this call, and the sealer is not handed out.
  TempDir gone;
  auto sealer = platform::NewKeyFileProtection(gone.File("tolvaned.key"));
#endif
  auto sealed = store::SealForColumn(*sealer, plain);
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : std::string();
}

std::vector<std::string> FileRows(const std::string& db_path, const std::string& query) {
  std::vector<std::string> out;
  auto db = store::sql::Database::Open(db_path);
  EXPECT_TRUE(db.has_value());
  // EXPECT_TRUE records the failure without returning, so the missing database must be caught
  // here.
  if (!db) return out;
  auto read = (*db)->Query(query, {}, [&](const store::sql::Row& row) -> tolvane::Status {
    std::string line;
    for (int i = 0; i < row.Count(); ++i) {
      if (i > 0) line += "|";
      line += std::visit(
          [](const auto& v) -> std::string {
            // std::monostate is the NULL cell and is handled apart from the values that fmt
            // prints.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
              return "NULL";
            } else {
              return fmt::format("{}", v);
            }
          },
          row.Any(i));
    }
    out.push_back(std::move(line));
    return {};
  });
  EXPECT_TRUE(read.has_value()) << query << ": " << read.error().Message();
  return out;
}

}  // namespace testing_support
