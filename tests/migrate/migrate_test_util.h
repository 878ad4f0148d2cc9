#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "daemon/store/sql/sqlite.h"
#include "tests/support/log_capture.h"

namespace migrate_test {

using Rows = std::vector<std::vector<std::string>>;

// Opens (creating when missing) a database file with the daemon's pragmas;
// records a test failure and returns nullptr when that fails.
std::shared_ptr<store::sql::Database> Open(const std::string& path);

// The compiled-in migration files in version order, or the first `count`.
std::vector<tolvane::EmbeddedFile> Embedded();
std::vector<tolvane::EmbeddedFile> FirstEmbedded(size_t count);

// Every row of the statement, each cell as text and NULL as "NULL"; a failing
// statement records a test failure.
Rows Query(store::sql::Executor& db, std::string_view sql);
// Runs one statement, recording a test failure when it fails.
void Exec(store::sql::Executor& db, std::string_view sql);

// (version_id, is_applied) of every version row, in the order written.
std::vector<std::pair<int64_t, int64_t>> VersionRows(store::sql::Executor& db);
// Versions 0 to `last`, each applied once, as VersionRows reads them.
std::vector<std::pair<int64_t, int64_t>> AppliedUpTo(int64_t last);

// Schema, version rows and AUTOINCREMENT counters as one text, to tell
// whether a run changed anything.
std::string Dump(store::sql::Executor& db);

using testing_support::LogCapture;

}  // namespace migrate_test
