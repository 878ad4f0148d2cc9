#include "daemon/store/sql/sqlite.h"

#include <atomic>
#include <utility>

namespace store::sql {

namespace {

Error DbError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc)).WithCode(rc);
}

constexpr size_t kMaxIdle = 8;

}  // namespace

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    std::string uri = path.starts_with("file:") ? path : "file:" + path;
    int rc = sqlite3_open_v2(
        uri.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
        nullptr);
    auto conn = std::make_unique<Connection>(db);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db, rc));
    sqlite3_extended_result_codes(db, 1);
    for (const char* pragma :
         {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
          "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
      if (auto r = conn->Run(pragma, {}, nullptr); !r) return std::unexpected(r.error());
    }
    return conn;
  }

  // Prepares, binds and steps one statement to completion.
  Result<ExecResult> Run(std::string_view sql, std::span<const Value> args, const RowFn* on_row) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (!stmt) return ExecResult{};  // empty statement
    for (size_t i = 0; i < args.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(raw, index);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(raw, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(raw, index, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int64(raw, index, v ? 1 : 0);
            } else {
              return sqlite3_bind_text(raw, index, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT);
            }
          },
          args[i]);
      if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc));
    }
    Row row(raw);
    while (true) {
      rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Error err = DbError(db_, rc);
        return std::unexpected(err);
      }
      if (on_row != nullptr && *on_row) {
        if (auto r = (*on_row)(row); !r) return std::unexpected(r.error());
      }
    }
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_;
};

std::string Row::Text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Value Row::Any(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Int64(i);
    case SQLITE_FLOAT:
      return Double(i);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return Text(i);
  }
}

// ---- Database ----

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  if (path.empty()) return tolvane::Fail("sqlite: empty data source name");
  return std::shared_ptr<Database>(new Database(path));
}

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() = default;

Result<std::unique_ptr<Connection>> Database::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return Connection::Open(path_);
}

void Database::Release(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction must not serve another caller.
  if (!sqlite3_get_autocommit(conn->Handle())) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void Database::SetTraceHook(TraceHook hook) {
  std::lock_guard lock(mutex_);
  trace_ = hook ? std::make_shared<const TraceHook>(std::move(hook)) : nullptr;
}

void Database::Trace(std::string_view sql, std::span<const Value> args) {
  std::shared_ptr<const TraceHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = trace_;
  }
  if (hook) (*hook)(sql, args);
}

Status Database::Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  Trace(sql, args);
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->Run(sql, args, &on_row);
  Release(std::move(*conn));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ExecResult> Database::Exec(std::string_view sql, std::span<const Value> args) {
  Trace(sql, args);
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->Run(sql, args, nullptr);
  Release(std::move(*conn));
  return r;
}

Result<Tx> Database::Begin(TxMode mode) {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  const char* begin = mode == TxMode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
  Trace(begin, {});
  if (auto r = (*conn)->Run(begin, {}, nullptr); !r) {
    Release(std::move(*conn));
    return std::unexpected(r.error());
  }
  return Tx(shared_from_this(), std::move(*conn));
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept : db_(std::move(other.db_)), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Status Tx::Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  if (!conn_) return tolvane::Fail("sql: transaction has already been committed or rolled back");
  db_->Trace(sql, args);
  auto r = conn_->Run(sql, args, &on_row);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Value> args) {
  if (!conn_) return tolvane::Fail("sql: transaction has already been committed or rolled back");
  db_->Trace(sql, args);
  return conn_->Run(sql, args, nullptr);
}

Status Tx::Commit() {
  if (!conn_) return tolvane::Fail("sql: transaction has already been committed or rolled back");
  db_->Trace("COMMIT", {});
  auto r = conn_->Run("COMMIT", {}, nullptr);
  if (!r) {
    (void)Rollback();
    return std::unexpected(r.error());
  }
  db_->Release(std::move(conn_));
  return {};
}

Status Tx::Rollback() {
  if (!conn_) return tolvane::Fail("sql: transaction has already been committed or rolled back");
  db_->Trace("ROLLBACK", {});
  auto r = conn_->Run("ROLLBACK", {}, nullptr);
  if (sqlite3_get_autocommit(conn_->Handle())) db_->Release(std::move(conn_));
  conn_.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

}  // namespace store::sql
