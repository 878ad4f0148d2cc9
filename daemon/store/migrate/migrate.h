#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "daemon/store/sql/sqlite.h"

namespace store::migrations {

// The numbered SQL files compiled into the program; each path reads like
// "migrations/00001_initial.sql".
std::span<const tolvane::EmbeddedFile> Files();

}  // namespace store::migrations

namespace store::migrate {

// The table in which the runner records applied versions. Existing database
// files carry this name, so it never changes.
inline constexpr std::string_view kVersionTable = "goose_db_version";

// The statements of one migration file, in file order.
struct Sections {
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Splits a migration file into the statements of its up section (between the
// "-- +goose Up" and "-- +goose Down" annotations) and of its down section.
// Comments and blank lines are dropped; a statement ends with a ";" outside
// quotes, so one spread over lines stays one statement and two on one line
// become two.
tolvane::Result<Sections> ParseFile(std::string_view content);

// Brings the database up to the newest version among `files`: every file whose
// path ends in ".sql" and whose name starts with its version ("00001_...").
// Each file runs in a transaction of its own together with its version row.
// Fails without applying anything when a known version below the newest
// recorded one was never applied.
tolvane::Status Up(sql::Database& db, std::span<const tolvane::EmbeddedFile> files);

// Up with the files compiled into the program.
tolvane::Status UpEmbedded(sql::Database& db);

}  // namespace store::migrate
