#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/store/client.h"
#include "tests/support/db.h"

namespace testing_support {

// One statement as it reached the database: its text and bound values.
struct LoggedStatement {
  std::string text;
  std::vector<store::sql::Value> args;
};

// A migrated database with a client over it and a log of every statement
// run after set-up.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  std::vector<LoggedStatement> Statements();
  std::vector<std::string> Texts();
  void ClearLog();

  MigratedDb db_;
  store::Client client_;

 private:
  std::mutex mutex_;
  std::vector<LoggedStatement> log_;
};

// "[5, 3, 7]"-style text of bound values, for assertions.
std::string ArgsText(const std::vector<store::sql::Value>& args);

}  // namespace testing_support
