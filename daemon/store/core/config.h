#pragma once

#include <memory>

#include "daemon/store/sql/sqlite.h"
#include "platform/data_protection.h"

namespace store {

// What every client, builder and record of the data layer carries: the
// connection pool every statement runs through, and the sealer of secrets
// kept in the database.
struct Config {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<platform::DataProtection> sealer;
};

}  // namespace store
