#include "common/log.h"
#include "daemon/store/migrate/migrate.h"
#include "daemon/store/sql/sqlite.h"

namespace log = tolvane::log;

int main() {
  auto db = store::sql::Database::Open("tolvaned.db");
  if (!db) log::Fatalf("failed opening connection to sqlite: {}", db.error().Message());
  if (auto migrated = store::migrate::UpEmbedded(**db); !migrated) {
    log::Fatalf("failed to create app: {}",
                tolvane::Error::Wrap("failed to run migrations", migrated.error()).Message());
  }
  return 0;
}
