/*
 * Logs the statements that reach the database through its trace hook, and turns bound values into
 * text for assertions. The hook is set in the constructor's body, after the database and the
 * client exist. It appends under the mutex, and readers get copies taken under the same mutex.
 */
#include "tests/support/store_fixture.h"

#include <fmt/core.h>

namespace testing_support {

StoreTest::StoreTest()
    : client_(store::NewClient({store::Driver(db_.Config().db, db_.Config().sealer)})) {
  db_.Db().SetTraceHook([this](std::string_view sql, std::span<const store::sql::Value> args) {
    std::lock_guard lock(mutex_);
    // The text and the arguments arrive as views, so the log makes its own copies.
    log_.push_back({std::string(sql), {args.begin(), args.end()}});
  });
}

// The hook goes first: it uses `log_` and `mutex_`, which are destroyed before `db_`.
StoreTest::~StoreTest() { db_.Db().SetTraceHook(nullptr); }

std::vector<LoggedStatement> StoreTest::Statements() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> StoreTest::Texts() {
  std::vector<std::string> out;
  for (const auto& s : Statements()) out.push_back(s.text);
  return out;
}

void StoreTest::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// The values 5, null and the text abc give "[5, NULL, 'abc']"; no values give "[]".
std::string ArgsText(const std::vector<store::sql::Value>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return "NULL";
          } else if constexpr (std::is_same_v<T, std::string>) {
            return "'" + v + "'";
          } else {
            return fmt::format("{}", v);
          }
        },
        args[i]);
  }
  return out + "]";
}

}  // namespace testing_support
