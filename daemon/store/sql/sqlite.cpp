/*
 * Runs SQL text against one SQLite file through a pool of connections, each with its own cache of
 * prepared statements. A statement borrows the connection its thread has pinned, or else an idle
 * or newly opened one, runs on it and gives it back. Beginning an outermost transaction pins a
 * connection in a thread-local list, where later statements and nested begins on that thread find
 * it; ending the transaction removes the pin before the connection can return to the pool. The
 * mutex guards the idle list and the hooks, and is not held while a statement or a hook runs.
 */
#include "daemon/store/sql/sqlite.h"

#include <fmt/core.h>

#include <unordered_map>
#include <utility>

namespace store::sql {

namespace {

// Prefers the connection's own message, which says more than the generic text for the code. It
// must be called before another call on the connection replaces that message.
Error DbError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc)).WithCode(rc);
}

// Limits only the connections kept waiting, not those in use: one that comes back while eight are
// idle is closed.
constexpr size_t kMaxIdle = 8;

// Statements kept prepared per connection. The builders write a few
// hundred distinct texts at most (IN lists of different lengths make the
// rest); past this many the least recently used one is finalized.
constexpr size_t kMaxCachedStatements = 512;

// Statement texts run to several hundred bytes and are looked up once per
// statement: the hash reads their length and a few dozen evenly spread
// bytes, not every byte. Texts that share those still differ in the full
// comparison that follows, so a collision costs time, never a wrong
// statement.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    constexpr size_t kSamples = 32;
    uint64_t h = 0xcbf29ce484222325ULL ^ text.size();
    auto mix = [&](size_t i) { h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL; };
    // A 400-byte text gets step 13, so 31 spread bytes are mixed and then the last 16. Below 32
    // bytes the step is 1 and every byte counts.
    const size_t step = text.size() / kSamples + 1;
    for (size_t i = 0; i < text.size(); i += step) mix(i);
    // The end of a text (its last condition, placeholders, limit) tells
    // similar statements apart most often.
    for (size_t i = text.size() > 16 ? text.size() - 16 : 0; i < text.size(); ++i) mix(i);
    return static_cast<size_t>(h);
  }
};

int Bind(sqlite3_stmt* stmt, int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int64(stmt, index, v ? 1 : 0);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
          // caller's string staying alive.
          return sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT);
        }
      },
      value);
}

}  // namespace

// One SQLite handle with its prepared statements. The cache has no lock of its own: it relies on a
// connection being out of the idle list, with a single holder, while it is in use.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Statements go first, because sqlite3_close_v2 keeps a handle alive for as long as it has
  // unfinalized statements.
  ~Connection() {
    for (auto& [text, cached] : cache_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    // A plain path such as "data.db" becomes "file:data.db"; one already in URI form keeps its
    // parameters.
    std::string uri = path.starts_with("file:") ? path : "file:" + path;
    int rc = sqlite3_open_v2(
        uri.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
        nullptr);
    // Wrapped before rc is looked at, since a failed open usually still yields a handle that has
    // to be closed. DbError reads its message while conn is alive.
    auto conn = std::make_unique<Connection>(db);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db, rc));
    // From here on errors carry the detailed code, for example SQLITE_CONSTRAINT_UNIQUE instead of
    // plain SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(db, 1);
    for (const char* pragma :
         {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
          "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
      if (auto r = conn->Run(pragma, {}, nullptr); !r) return std::unexpected(r.error());
    }
    return conn;
  }

  // Binds and steps one statement to completion. A text run before reuses
  // its prepared statement (reset and rebound); only the first statement of
  // a text runs.
  Result<ExecResult> Run(std::string_view sql, std::span<const Value> args, const RowFn* on_row,
                         const ProfileHook* profile = nullptr) {
    Cached* cached = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // A busy entry is being stepped further up the call stack; resetting it here would restart
    // that outer run.
    if (auto it = cache_.find(sql); it != cache_.end() && !it->second.busy) {
      cached = &it->second;
      stmt = cached->stmt;
    } else {
      // A text already running on this connection (a statement run from
      // inside another one's row callback) gets a statement of its own.
      const bool keep = it == cache_.end();
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                  keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
      if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc));
      if (stmt == nullptr) return ExecResult{};  // an empty statement
      if (keep) {
        if (cache_.size() >= kMaxCachedStatements) EvictOne();
        // Elements of an unordered_map stay in place when it rehashes, so the pointer held by an
        // outer run survives inserts made by the runs nested in it.
        cached = &cache_.emplace(std::string(sql), Cached{stmt}).first->second;
      }
    }
    if (cached != nullptr) {
      cached->busy = true;
      cached->used = ++uses_;
    }
    // However the run ends, the statement lets go of its read snapshot and
    // its bound values at once.
    struct Done {
      sqlite3_stmt* stmt;
      Cached* cached;
      ~Done() {
        if (cached == nullptr) {
          sqlite3_finalize(stmt);
          return;
        }
        // Reset returns the error of the last step again; that one is already on its way to the
        // caller, so the result is ignored.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        cached->busy = false;
      }
    } done{stmt, cached};

    // SQLite numbers parameters from 1, so args[0] goes to index 1. A placeholder without an
    // argument reads as NULL, and an argument too many fails with a range error.
    for (size_t i = 0; i < args.size(); ++i) {
      if (int rc = Bind(stmt, static_cast<int>(i) + 1, args[i]); rc != SQLITE_OK) {
        return std::unexpected(DbError(db_, rc));
      }
    }
    // Reading the counters also zeroes them, so this drops what earlier runs of a cached statement
    // left behind.
    if (profile != nullptr) ReadCounters(stmt);
    Row row(stmt);
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(DbError(db_, rc));
      if (on_row != nullptr && *on_row) {
        // An error from the callback stops the stepping and becomes the result of the run.
        if (auto r = (*on_row)(row); !r) return std::unexpected(r.error());
      }
    }
    // Reached only by a run that completed; a failed one is not reported to the hook.
    if (profile != nullptr) (*profile)(sql, ReadCounters(stmt));
    // SQLite keeps both numbers per connection, so they describe this statement only if it was an
    // insert, update or delete (the id only after an insert). After a select they are left over
    // from earlier work.
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  sqlite3* Handle() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    // Value of uses_ at the latest run; the smallest one marks the least recently used entry.
    uint64_t used = 0;
  };

  static StatementCounters ReadCounters(sqlite3_stmt* stmt) {
    return {sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1),
            sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1),
            sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_AUTOINDEX, 1),
            sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1)};
  }

  // Scans the whole cache, which happens only when a new text meets a full one. Busy entries are
  // passed over because a run still holds them; if all are busy, nothing is evicted and the cache
  // grows past its limit.
  void EvictOne() {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (!it->second.busy && (oldest == cache_.end() || it->second.used < oldest->second.used)) {
        oldest = it;
      }
    }
    if (oldest == cache_.end()) return;
    sqlite3_finalize(oldest->second.stmt);
    cache_.erase(oldest);
  }

  sqlite3* db_;
  // The transparent hash and comparison let Run look up a string_view without building a string
  // first.
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  uint64_t uses_ = 0;
};

namespace {

// The connections that transactions have pinned to the current thread, one
// per database, with the number of savepoints open on each.
struct Pin {
  const Database* db;
  // Not owned: the outermost Tx holds the connection and unpins it before letting it go.
  Connection* conn;
  // Numbers the savepoint names: the first is tolvane_1, one opened inside it tolvane_2. Each end
  // lowers the count, so numbers are used again.
  int savepoints;
};
thread_local std::vector<Pin> pins;

// The result points into the vector, so it must not be used after a pin has been added or removed.
Pin* PinOf(const Database* db) {
  for (Pin& pin : pins) {
    if (pin.db == db) return &pin;
  }
  return nullptr;
}

void Unpin(const Connection* conn) {
  std::erase_if(pins, [conn](const Pin& pin) { return pin.conn == conn; });
}

}  // namespace

std::string Row::Text(int i) const {
  // The text must be fetched before its length: the call may convert the cell, such as the integer
  // 42 to "42", and the length then counts the converted form. NULL gives an empty string.
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string_view Row::TextView(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

// A blob shares the default branch with text and comes back as a string of its bytes. A value
// bound as a bool comes back as an integer.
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
  // SQLite would take an empty name for a temporary private database, a different one on each
  // connection.
  if (path.empty()) return tolvane::Fail("sqlite: empty data source name");
  // The constructor is private, so make_shared cannot reach it; Begin needs the shared owner for
  // shared_from_this.
  return std::shared_ptr<Database>(new Database(path));
}

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() = default;

// Takes the connection returned last. Opening a new one happens after the lock is dropped, so a
// slow open does not hold up other threads.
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

// A pinned connection is lent with `owned` left null, which tells Return to leave it with its
// transaction.
Result<Database::Lease> Database::Borrow() {
  if (Pin* pin = PinOf(this)) return Lease{pin->conn, nullptr};
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  Connection* raw = conn->get();
  return Lease{raw, std::move(*conn)};
}

// A connection that does not go into the idle list is closed when `conn` goes out of scope, and
// closing rolls back what it had open.
void Database::Release(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction must not serve another caller.
  if (!sqlite3_get_autocommit(conn->Handle())) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void Database::Return(Lease lease) {
  if (lease.owned) Release(std::move(lease.owned));
}

// Asks SQLite rather than the mode passed to Begin: a transaction started with plain BEGIN counts
// as soon as it has written.
bool Database::Writing() const {
  const Pin* pin = PinOf(this);
  return pin != nullptr && sqlite3_txn_state(pin->conn->Handle(), nullptr) == SQLITE_TXN_WRITE;
}

void Database::SetTraceHook(TraceHook hook) {
  std::lock_guard lock(mutex_);
  trace_ = hook ? std::make_shared<const TraceHook>(std::move(hook)) : nullptr;
  tracing_.store(trace_ != nullptr, std::memory_order_release);
}

void Database::SetProfileHook(ProfileHook hook) {
  std::lock_guard lock(mutex_);
  profile_ = hook ? std::make_shared<const ProfileHook>(std::move(hook)) : nullptr;
  profiling_.store(profile_ != nullptr, std::memory_order_release);
}

// The hook is called on a shared copy outside the lock, so it may itself use this database, and
// replacing it meanwhile does not destroy it mid-call.
void Database::Trace(std::string_view sql, std::span<const Value> args) {
  if (!tracing_.load(std::memory_order_acquire)) return;
  std::shared_ptr<const TraceHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = trace_;
  }
  if (hook) (*hook)(sql, args);
}

std::shared_ptr<const ProfileHook> Database::Profiler() {
  if (!profiling_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mutex_);
  return profile_;
}

// The connection stays lent while on_row runs. A statement issued from the callback uses another
// connection, unless a transaction is pinned, in which case both share one.
Status Database::Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  Trace(sql, args);
  auto lease = Borrow();
  if (!lease) return std::unexpected(lease.error());
  auto profile = Profiler();
  auto r = lease->conn->Run(sql, args, &on_row, profile.get());
  // Given back before the result is examined, so a failed statement does not cost the pool a
  // connection.
  Return(std::move(*lease));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ExecResult> Database::Exec(std::string_view sql, std::span<const Value> args) {
  Trace(sql, args);
  auto lease = Borrow();
  if (!lease) return std::unexpected(lease.error());
  auto profile = Profiler();
  auto r = lease->conn->Run(sql, args, nullptr, profile.get());
  Return(std::move(*lease));
  return r;
}

// The mode matters only for an outermost transaction. A nested begin ignores it, so asking for
// kWrite inside a reading transaction takes no write lock up front.
Result<Tx> Database::Begin(TxMode mode) {
  if (Pin* pin = PinOf(this)) {
    std::string savepoint = fmt::format("tolvane_{}", ++pin->savepoints);
    std::string text = "SAVEPOINT " + savepoint;
    Trace(text, {});
    if (auto r = pin->conn->Run(text, {}, nullptr); !r) {
      --pin->savepoints;
      return std::unexpected(r.error());
    }
    return Tx(shared_from_this(), pin->conn, std::move(savepoint));
  }
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  const char* begin = mode == TxMode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
  Trace(begin, {});
  if (auto r = (*conn)->Run(begin, {}, nullptr); !r) {
    // A failed BEGIN, for instance after waiting too long for the lock, opened nothing, so the
    // connection can serve again.
    Release(std::move(*conn));
    return std::unexpected(r.error());
  }
  pins.push_back({this, conn->get(), 0});
  return Tx(shared_from_this(), std::move(*conn));
}

// ---- Tx ----

namespace {
constexpr std::string_view kEnded = "sql: transaction has already been committed or rolled back";
}  // namespace

Tx::Tx(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Tx::Tx(std::shared_ptr<Database> db, Connection* conn, std::string savepoint)
    : db_(std::move(db)), borrowed_(conn), savepoint_(std::move(savepoint)) {}

// borrowed_ has to be cleared by hand: with a plain copy the moved-from object would still count
// as open, and its destructor would roll the savepoint back.
Tx::Tx(Tx&& other) noexcept
    : db_(std::move(other.db_)),
      conn_(std::move(other.conn_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      savepoint_(std::move(other.savepoint_)) {}

// For a savepoint the pin is the proof of life: once the outer transaction has ended it is gone,
// and borrowed_ may point to a closed connection, so it is compared but never followed here.
bool Tx::Open() const {
  if (conn_) return true;
  if (borrowed_ == nullptr) return false;
  const Pin* pin = PinOf(db_.get());
  return pin != nullptr && pin->conn == borrowed_;
}

Tx::~Tx() {
  if (Open()) (void)Rollback();
}

Status Tx::Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  if (!Open()) return tolvane::Fail(std::string(kEnded));
  db_->Trace(sql, args);
  auto profile = db_->Profiler();
  auto r = Conn()->Run(sql, args, &on_row, profile.get());
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Value> args) {
  if (!Open()) return tolvane::Fail(std::string(kEnded));
  db_->Trace(sql, args);
  auto profile = db_->Profiler();
  return Conn()->Run(sql, args, nullptr, profile.get());
}

// Committing a savepoint only merges its work into the enclosing transaction; that work is lost if
// the outer one rolls back.
Status Tx::Commit() {
  if (!Open()) return tolvane::Fail(std::string(kEnded));
  if (borrowed_ != nullptr) {
    std::string text = "RELEASE " + savepoint_;
    db_->Trace(text, {});
    if (auto r = borrowed_->Run(text, {}, nullptr); !r) {
      (void)Rollback();
      return std::unexpected(r.error());
    }
    if (Pin* pin = PinOf(db_.get())) --pin->savepoints;
    borrowed_ = nullptr;
    return {};
  }
  db_->Trace("COMMIT", {});
  // A failed COMMIT can leave the transaction open, so it is rolled back; r already holds the
  // error to report.
  auto r = conn_->Run("COMMIT", {}, nullptr);
  if (!r) {
    (void)Rollback();
    return std::unexpected(r.error());
  }
  // The pin goes first: once released, the connection may be taken by another thread while this
  // one would still find it pinned.
  Unpin(conn_.get());
  db_->Release(std::move(conn_));
  return {};
}

Status Tx::Rollback() {
  if (!Open()) return tolvane::Fail(std::string(kEnded));
  if (borrowed_ != nullptr) {
    // Undoes what the savepoint covered and closes it; the enclosing
    // transaction goes on.
    std::string text = "ROLLBACK TO " + savepoint_;
    db_->Trace(text, {});
    auto r = borrowed_->Run(text, {}, nullptr);
    // ROLLBACK TO leaves the savepoint itself on SQLite's stack; RELEASE takes it off.
    if (r) r = borrowed_->Run("RELEASE " + savepoint_, {}, nullptr);
    // Done even after a failure, so the Tx counts as ended whatever the outcome.
    if (Pin* pin = PinOf(db_.get())) --pin->savepoints;
    borrowed_ = nullptr;
    if (!r) return std::unexpected(r.error());
    return {};
  }
  db_->Trace("ROLLBACK", {});
  auto r = conn_->Run("ROLLBACK", {}, nullptr);
  Unpin(conn_.get());
  // Some errors make SQLite roll back by itself; ROLLBACK then fails, yet the connection is out of
  // the transaction and reusable. If it is still inside one, the reset below closes it.
  if (sqlite3_get_autocommit(conn_->Handle())) db_->Release(std::move(conn_));
  conn_.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

void AppendQuotedIdent(std::string& out, std::string_view name) {
  out.push_back('`');
  // Names written in code hold no backquote: copy them whole.
  if (name.find('`') == std::string_view::npos) {
    out.append(name);
  } else {
    // The name a`b comes out as `a``b`.
    for (char c : name) {
      if (c == '`') out.push_back('`');
      out.push_back(c);
    }
  }
  out.push_back('`');
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendQuotedIdent(out, name);
  return out;
}

}  // namespace store::sql
