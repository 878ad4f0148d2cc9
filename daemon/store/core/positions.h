#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace store::internal {

// The positions of ids in the order they were added. Eager loads look ids
// up once per row, usually among a handful: a scan of a flat list costs
// less there than a hash map's allocations, so the map is built only once
// the list grows past a few dozen.
class IdPositions {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The position of the first addition of `id`, or npos.
  size_t Find(int64_t id) const {
    if (ids_.size() <= kScanLimit) {
      for (size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] == id) return i;
      }
      return npos;
    }
    auto it = index_.find(id);
    return it != index_.end() ? it->second : npos;
  }

  // Adds `id` at position size(); an id already present keeps its first
  // position for Find.
  void Add(int64_t id) {
    ids_.push_back(id);
    if (ids_.size() == kScanLimit + 1) {
      index_.reserve(2 * ids_.size());
      for (size_t i = 0; i < ids_.size(); ++i) index_.try_emplace(ids_[i], i);
    } else if (ids_.size() > kScanLimit + 1) {
      index_.try_emplace(id, ids_.size() - 1);
    }
  }

  void Reserve(size_t n) { ids_.reserve(n); }
  size_t size() const { return ids_.size(); }
  const std::vector<int64_t>& ids() const { return ids_; }

 private:
  static constexpr size_t kScanLimit = 32;
  std::vector<int64_t> ids_;
  std::unordered_map<int64_t, size_t> index_;
};

}  // namespace store::internal
