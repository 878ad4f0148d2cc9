#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/error.h"

namespace store::sql {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// A bound parameter or a read cell. Booleans travel as the integers 1 and 0.
using Value = std::variant<std::monostate, int64_t, double, std::string, bool>;

// One row being read: column names, kinds and values of the current step.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Count() const { return sqlite3_column_count(stmt_); }
  std::string_view Name(int i) const { return sqlite3_column_name(stmt_, i); }
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int Type(int i) const { return sqlite3_column_type(stmt_, i); }
  int64_t Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double Double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string Text(int i) const;
  // The cell as text, valid until the next call on this row or step.
  std::string_view TextView(int i) const;
  // The cell as the database holds it (integer, real, text or NULL).
  Value Any(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<Status(const Row&)>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Runs statements; a whole database (any pooled connection) or a
// transaction (its one pinned connection).
class Executor {
 public:
  virtual ~Executor() = default;
  // Steps the statement to completion, calling on_row for every row.
  virtual Status Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {}) = 0;
};

class Connection;
class Database;

// Sees every statement before it runs (tests keep a statement log with it).
using TraceHook = std::function<void(std::string_view sql, std::span<const Value> args)>;

// What SQLite did for one run of a statement (benchmarks use it to show
// that a path never scans a whole table).
struct StatementCounters {
  // Rows stepped through by full table scans.
  int64_t fullscan_steps = 0;
  // Sorts, and indexes SQLite built on the fly for want of one.
  int64_t sorts = 0;
  int64_t automatic_indexes = 0;
  int64_t vm_steps = 0;
};
using ProfileHook = std::function<void(std::string_view sql, const StatementCounters& counters)>;

// What a transaction will do: a writing one starts with BEGIN IMMEDIATE, so
// that it holds the write lock from the start (and waits for it there); a
// reading one starts with a plain BEGIN and never asks for the write lock.
enum class TxMode { kRead, kWrite };

// A transaction on one connection taken from the pool. Destroying an
// uncommitted transaction rolls it back.
//
// A transaction belongs to the thread that began it: until it ends, every
// statement that thread runs through the same Database (also through
// Database::Query and Exec, and so through every builder) runs on the
// transaction's connection, inside it. A Begin on that thread meanwhile
// opens a savepoint inside the transaction instead of a transaction of its
// own, so a caller can make several saves one unit without the saves
// knowing of it; other threads keep to their own connections.
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  Status Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) override;
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {}) override;
  Status Commit();
  Status Rollback();

 private:
  friend class Database;
  // Outermost: owns the connection it pinned to this thread.
  Tx(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn);
  // Nested: a savepoint on the thread's pinned connection.
  Tx(std::shared_ptr<Database> db, Connection* conn, std::string savepoint);
  Connection* Conn() const { return conn_ ? conn_.get() : borrowed_; }
  // A savepoint is open only while the transaction around it is.
  bool Open() const;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Connection> conn_;
  Connection* borrowed_ = nullptr;
  std::string savepoint_;
};

// A pool of connections to one SQLite file. Every new connection gets the
// daemon's pragmas (busy_timeout 5000, foreign keys on, WAL journal, NORMAL
// locking and synchronous).
class Database : public Executor, public std::enable_shared_from_this<Database> {
 public:
  // A pool over `path`, opened as a URI file name, read-write, created when
  // missing, serialized threading. No connection is made before the first
  // statement, so a missing or damaged file fails there, not here.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);
  ~Database() override;

  Status Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) override;
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {}) override;
  Result<Tx> Begin(TxMode mode = TxMode::kWrite);

  // Whether this thread's statements run inside a writing transaction:
  // what they read may then be gone after a rollback.
  bool Writing() const;

  // One T for the life of this pool, made on first use: what callers derive
  // from the file and keep between statements (they guard it themselves).
  template <class T>
  std::shared_ptr<T> Kept() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<void>& kept = kept_[std::type_index(typeid(T))];
    if (!kept) kept = std::make_shared<T>();
    return std::static_pointer_cast<T>(kept);
  }

  void SetTraceHook(TraceHook hook);
  void SetProfileHook(ProfileHook hook);
  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  friend class Connection;
  // A connection for one statement: the thread's pinned one, or one taken
  // from the pool and given back afterwards.
  struct Lease {
    Connection* conn = nullptr;
    std::unique_ptr<Connection> owned;
  };
  explicit Database(std::string path);
  Result<std::unique_ptr<Connection>> Acquire();
  Result<Lease> Borrow();
  void Release(std::unique_ptr<Connection> conn);
  void Return(Lease lease);
  void Trace(std::string_view sql, std::span<const Value> args);
  std::shared_ptr<const ProfileHook> Profiler();

  std::string path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::shared_ptr<const TraceHook> trace_;
  std::shared_ptr<const ProfileHook> profile_;
  // Whether trace_ and profile_ are set, readable without the mutex: most
  // statements run with no hook, and should not pay for the lock to find
  // that out.
  std::atomic<bool> tracing_{false};
  std::atomic<bool> profiling_{false};
  std::map<std::type_index, std::shared_ptr<void>> kept_;
};

// Names an identifier in SQL: `name`, with backquotes doubled.
std::string QuoteIdent(std::string_view name);
// Appends QuoteIdent(name) to `out`.
void AppendQuotedIdent(std::string& out, std::string_view name);

}  // namespace store::sql
