#include "daemon/store/migrate/migrate.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace store::migrate {

using tolvane::EmbeddedFile;
using tolvane::Error;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;

namespace {

constexpr std::string_view kUpAnnotation = "-- +goose Up";
constexpr std::string_view kDownAnnotation = "-- +goose Down";
// Lines between these two make one statement as they stand, semicolons
// and all (a trigger's body holds several).
constexpr std::string_view kBlockBegin = "-- +goose StatementBegin";
constexpr std::string_view kBlockEnd = "-- +goose StatementEnd";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits SQL text into statements at every ";" that is not inside a quoted
// text or identifier or a comment. Comments between statements are dropped;
// text after the last ";" must be empty, since the database would otherwise
// silently run only part of what the file says.
Result<std::vector<std::string>> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  const size_t n = text.size();
  size_t start = std::string_view::npos;
  size_t i = 0;
  auto skip_line_comment = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  auto skip_block_comment = [&]() -> bool {
    size_t end = text.find("*/", i + 2);
    if (end == std::string_view::npos) return false;
    i = end + 2;
    return true;
  };
  while (i < n) {
    const char c = text[i];
    const char next = i + 1 < n ? text[i + 1] : '\0';
    if (start == std::string_view::npos) {
      if (IsBlank(c) || c == ';') {
        ++i;
        continue;
      }
      if (c == '-' && next == '-') {
        skip_line_comment();
        continue;
      }
      if (c == '/' && next == '*') {
        if (!skip_block_comment()) return Fail("unterminated comment");
        continue;
      }
      start = i;
    }
    switch (c) {
      case '\'':
      case '"':
      case '`':
      case '[': {
        const char close = c == '[' ? ']' : c;
        ++i;
        while (i < n) {
          if (text[i] == close) {
            // A doubled quote stands for itself inside the quoted text.
            if (close != ']' && i + 1 < n && text[i + 1] == close) {
              i += 2;
              continue;
            }
            break;
          }
          ++i;
        }
        if (i >= n) {
          return Fail(fmt::format("unterminated quote in statement {}",
                                  tolvane::Quote(Trim(text.substr(start)))));
        }
        ++i;
        continue;
      }
      case '-':
        if (next == '-') {
          skip_line_comment();
          continue;
        }
        break;
      case '/':
        if (next == '*') {
          if (!skip_block_comment()) return Fail("unterminated comment");
          continue;
        }
        break;
      case ';':
        out.emplace_back(Trim(text.substr(start, i + 1 - start)));
        start = std::string_view::npos;
        ++i;
        continue;
      default:
        break;
    }
    ++i;
  }
  if (start != std::string_view::npos) {
    return Fail(fmt::format("statement without a closing \";\": {}",
                            tolvane::Quote(Trim(text.substr(start)))));
  }
  return out;
}

// One migration file of the set handed to the runner.
struct Migration {
  int64_t version = 0;
  std::string_view path;  // as in the file tree: "migrations/00001_initial.sql"
  std::string_view name;  // the file name alone: "00001_initial.sql"
  std::string_view data;
};

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The ".sql" files of the set, ordered by version. A name without a version,
// or two files of one version, would make the order of application a guess,
// so either fails the whole run before the database is touched.
Result<std::vector<Migration>> Collect(std::span<const EmbeddedFile> files) {
  std::vector<Migration> out;
  for (const EmbeddedFile& file : files) {
    if (!file.path.ends_with(".sql")) continue;
    Migration m;
    m.path = file.path;
    m.name = BaseName(file.path);
    m.data = file.data;
    const std::string_view digits = m.name.substr(0, m.name.find('_'));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.version);
    if (digits.size() == m.name.size() || digits.empty() || ec != std::errc() ||
        end != digits.data() + digits.size() || m.version <= 0) {
      return Fail(
          fmt::format("failed to read the version of migration file {}: the name must "
                      "start with a version above 0 followed by \"_\"",
                      tolvane::Quote(file.path)));
    }
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Fail(fmt::format("duplicate migration version {}: {} and {}", out[i].version,
                              tolvane::Quote(out[i - 1].path), tolvane::Quote(out[i].path)));
    }
  }
  return out;
}

struct VersionRow {
  int64_t version = 0;
  bool applied = false;
};

// All rows of the version table, the most recently written first.
Result<std::vector<VersionRow>> ReadVersions(sql::Database& db) {
  std::vector<VersionRow> rows;
  auto status =
      db.Query(fmt::format("SELECT version_id, is_applied FROM {} ORDER BY id DESC", kVersionTable),
               {}, [&](const sql::Row& row) -> Status {
                 rows.push_back(VersionRow{row.Int64(0), row.Int64(1) != 0});
                 return {};
               });
  if (!status) return std::unexpected(status.error());
  return rows;
}

// Creates the version table with its version 0 row. The plain CREATE TABLE
// (no IF NOT EXISTS) matters: when the read failed for another reason than a
// missing table, this fails too instead of adding a second version 0 row.
Status CreateVersionTable(sql::Database& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto created = tx->Exec(fmt::format(
      "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
      "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))",
      kVersionTable));
  if (!created) return std::unexpected(created.error());
  const sql::Value args[] = {int64_t{0}, true};
  auto inserted = tx->Exec(
      fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, ?)", kVersionTable), args);
  if (!inserted) return std::unexpected(inserted.error());
  return tx->Commit();
}

std::string FormatDuration(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.2f}ms", std::chrono::duration<double, std::milli>(d).count());
}

Error RunError(const Migration& m, const Error& cause) {
  return Error::Wrap(fmt::format("ERROR {}: failed to run SQL migration", m.name), cause);
}

// Runs one file's up statements and writes its version row in one
// transaction; on any failure the transaction is rolled back, so the file
// leaves either all of its changes or none.
Status Apply(sql::Database& db, const Migration& m, const std::vector<std::string>& statements) {
  const auto started = std::chrono::steady_clock::now();
  auto tx = db.Begin();
  if (!tx) return Fail(RunError(m, Error::Wrap("failed to begin transaction", tx.error())));
  for (const std::string& statement : statements) {
    if (auto r = tx->Exec(statement); !r) {
      (void)tx->Rollback();
      return Fail(RunError(
          m, Error::Wrap(fmt::format("failed to execute SQL query {}", tolvane::Quote(statement)),
                         r.error())));
    }
  }
  const sql::Value args[] = {m.version, true};
  if (auto r = tx->Exec(
          fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, ?)", kVersionTable),
          args);
      !r) {
    (void)tx->Rollback();
    return Fail(RunError(
        m, Error::Wrap(fmt::format("failed to insert version {} into {}", m.version, kVersionTable),
                       r.error())));
  }
  if (auto r = tx->Commit(); !r) {
    return Fail(RunError(m, Error::Wrap("failed to commit transaction", r.error())));
  }
  tolvane::log::Printf("OK   {} ({})", m.name,
                       FormatDuration(std::chrono::steady_clock::now() - started));
  return {};
}

}  // namespace

Result<Sections> ParseFile(std::string_view content) {
  enum class Part { kBefore, kUp, kDown };
  // A section's text in order: plain runs, split at their semicolons, and
  // blocks, each one statement.
  struct Piece {
    std::string text;
    bool block = false;
  };
  Part part = Part::kBefore;
  std::vector<Piece> up;
  std::vector<Piece> down;
  bool in_block = false;
  auto section = [&]() -> std::vector<Piece>& { return part == Part::kUp ? up : down; };
  auto append = [&](std::string_view line) {
    std::vector<Piece>& pieces = section();
    if (!in_block && (pieces.empty() || pieces.back().block)) pieces.push_back({"", false});
    pieces.back().text.append(line).push_back('\n');
  };
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string_view::npos) eol = content.size();
    const std::string_view line = content.substr(pos, eol - pos);
    pos = eol + 1;
    const std::string_view trimmed = Trim(line);
    if (trimmed.starts_with("--")) {
      std::string_view rest = Trim(trimmed.substr(2));
      if (rest.starts_with("+goose")) {
        if (in_block && trimmed != kBlockEnd) {
          return Fail(
              fmt::format("annotation {} inside a statement block", tolvane::Quote(trimmed)));
        }
        if (trimmed == kUpAnnotation) {
          if (part != Part::kBefore) return Fail("more than one \"-- +goose Up\" annotation");
          part = Part::kUp;
        } else if (trimmed == kDownAnnotation) {
          if (part == Part::kBefore) {
            return Fail("\"-- +goose Down\" annotation before \"-- +goose Up\"");
          }
          if (part == Part::kDown) return Fail("more than one \"-- +goose Down\" annotation");
          part = Part::kDown;
        } else if (trimmed == kBlockBegin && part != Part::kBefore) {
          in_block = true;
          section().push_back({"", true});
        } else if (trimmed == kBlockEnd && in_block) {
          in_block = false;
        } else {
          return Fail(fmt::format("unsupported annotation {}", tolvane::Quote(trimmed)));
        }
        continue;
      }
    }
    switch (part) {
      case Part::kBefore:
        if (!trimmed.empty() && !trimmed.starts_with("--")) {
          return Fail(fmt::format("statement before the \"-- +goose Up\" annotation: {}",
                                  tolvane::Quote(trimmed)));
        }
        break;
      case Part::kUp:
      case Part::kDown:
        append(line);
        break;
    }
  }
  if (part == Part::kBefore) return Fail("missing \"-- +goose Up\" annotation");
  if (in_block) return Fail("\"-- +goose StatementBegin\" without its \"-- +goose StatementEnd\"");
  auto statements = [](const std::vector<Piece>& pieces) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const Piece& piece : pieces) {
      if (piece.block) {
        std::string_view text = Trim(piece.text);
        if (text.empty()) return Fail("empty statement block");
        out.emplace_back(text);
        continue;
      }
      auto split = SplitStatements(piece.text);
      if (!split) return std::unexpected(split.error());
      out.insert(out.end(), split->begin(), split->end());
    }
    return out;
  };
  Sections sections;
  auto up_statements = statements(up);
  if (!up_statements) return Fail(Error::Wrap("up section", up_statements.error()));
  sections.up = std::move(*up_statements);
  auto down_statements = statements(down);
  if (!down_statements) return Fail(Error::Wrap("down section", down_statements.error()));
  sections.down = std::move(*down_statements);
  return sections;
}

Status Up(sql::Database& db, std::span<const EmbeddedFile> files) {
  auto migrations = Collect(files);
  if (!migrations) return std::unexpected(migrations.error());

  auto rows = ReadVersions(db);
  if (!rows) {
    // A new file has no version table yet.
    if (auto created = CreateVersionTable(db); !created) return created;
    rows = ReadVersions(db);
    if (!rows) return std::unexpected(rows.error());
  }

  // The current version: the newest row of each version decides, and the
  // most recently written version that is applied wins.
  std::optional<int64_t> current;
  {
    std::set<int64_t> seen;
    for (const VersionRow& row : *rows) {
      if (!seen.insert(row.version).second) continue;
      if (row.applied) {
        current = row.version;
        break;
      }
    }
  }
  if (!current) return Fail("no next version found");

  std::set<int64_t> known;
  for (const VersionRow& row : *rows) known.insert(row.version);
  const int64_t known_max = *known.rbegin();

  std::vector<const Migration*> missing;
  std::vector<const Migration*> pending;
  for (const Migration& m : *migrations) {
    if (known.contains(m.version)) continue;
    if (m.version < known_max) {
      missing.push_back(&m);
    } else {
      pending.push_back(&m);
    }
  }
  if (!missing.empty()) {
    std::string entries;
    for (const Migration* m : missing) {
      if (!entries.empty()) entries += "\n\t";
      entries += fmt::format("version {}: {}", m->version, m->path);
    }
    return Fail(fmt::format("error: found {} missing migrations before current version {}:\n\t{}",
                            missing.size(), known_max, entries));
  }

  // Every pending file is parsed before the first one runs, so a file that
  // cannot be read never leaves the database half way up.
  std::vector<std::vector<std::string>> statements;
  for (const Migration* m : pending) {
    auto sections = ParseFile(m->data);
    if (!sections) {
      return Fail(Error::Wrap(fmt::format("ERROR {}: failed to parse SQL migration file", m->name),
                              sections.error()));
    }
    statements.push_back(std::move(sections->up));
  }

  for (size_t i = 0; i < pending.size(); ++i) {
    if (auto applied = Apply(db, *pending[i], statements[i]); !applied) return applied;
  }

  if (pending.empty()) {
    tolvane::log::Printf("no migrations to apply, current version: {}", *current);
  } else {
    tolvane::log::Printf("migrated database to version: {}", pending.back()->version);
  }
  return {};
}

Status UpEmbedded(sql::Database& db) { return Up(db, migrations::Files()); }

}  // namespace store::migrate
