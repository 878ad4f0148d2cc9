#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/store/core/config.h"
#include "daemon/store/core/scan.h"

namespace store {

// Runs one SELECT and reads every row, in the order the database returns
// them, into a new record of type R that carries `config`. The first error
// (statement, conversion or assignment) ends the read with no records; a
// cell that does not convert is wrapped in `scan_context` when one is given.
template <class R>
Result<std::vector<std::shared_ptr<R>>> ReadRecords(const Config& config, sql::Executor& executor,
                                                    std::string_view statement,
                                                    std::span<const sql::Value> args,
                                                    std::string_view scan_context = {}) {
  std::vector<std::shared_ptr<R>> records;
  RowReader<R> reader;
  Status status = executor.Query(statement, args, [&](const sql::Row& row) -> Status {
    auto record = std::make_shared<R>();
    record->config = config;
    if (Status s = reader.Read(row, *record); !s) {
      if (scan_context.empty()) return s;
      return tolvane::Fail(tolvane::Error::Wrap(scan_context, s.error()));
    }
    records.push_back(std::move(record));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return records;
}

}  // namespace store
