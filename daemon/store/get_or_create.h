#pragma once

#include <memory>
#include <utility>

#include "common/error.h"
#include "daemon/store/client.h"

namespace store {

// The first row `query` finds; when there is none, what `create` makes.
// Every other error of the query comes back unchanged.
template <class R, class Create>
tolvane::Result<std::shared_ptr<R>> GetOrCreate(const QueryBuilder<R>& query,
                                                Create&& create) {
  auto found = query.First();
  if (found || !IsNotFound(found.error())) return found;
  return std::forward<Create>(create)();
}

// Runs `step` for every id in order; the first error stops the walk.
template <class Ids, class Step>
tolvane::Status ForEachID(const Ids& ids, Step&& step) {
  for (auto id : ids) {
    auto done = step(id);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace store
