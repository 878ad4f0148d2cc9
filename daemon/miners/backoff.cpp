/*
 * Works out when a failed key may be tried again, from a failure count and an absolute next-try
 * time kept per key. A key without an entry has never failed or has succeeded since, so it has no
 * wait and no reason.
 */
#include "daemon/miners/backoff.h"

#include <algorithm>

namespace miners {
namespace {
constexpr int64_t kFirstWaitMillis = 60 * 1000;
constexpr int64_t kLongestWaitMillis = 3600 * 1000;
}  // namespace

int64_t Backoff::WaitLeft(int64_t key, int64_t now) const {
  auto found = tries_.find(key);
  if (found == tries_.end()) return 0;
  return std::max<int64_t>(0, found->second.next_try - now);
}

void Backoff::Failed(int64_t key, int64_t ended_at, std::string reason) {
  Tries& tries = tries_[key];
  int64_t wait = kFirstWaitMillis;
  // Doubles once per earlier failure and stops at the cap, so a long run of failures cannot
  // overflow. With none before, the wait is 60 s; with six before, it reaches 3840 s and is cut to
  // 3600 s below.
  for (int i = 0; i < tries.failures && wait < kLongestWaitMillis; ++i) wait *= 2;
  ++tries.failures;
  tries.next_try = ended_at + std::min(wait, kLongestWaitMillis);
  tries.reason = std::move(reason);
}

void Backoff::Succeeded(int64_t key) { tries_.erase(key); }

std::string Backoff::Reason(int64_t key) const {
  auto found = tries_.find(key);
  return found == tries_.end() ? std::string() : found->second.reason;
}

std::vector<int64_t> Backoff::Due(int64_t now) const {
  std::vector<int64_t> due;
  for (const auto& [key, tries] : tries_) {
    if (tries.next_try <= now) due.push_back(key);
  }
  // The map's order is unspecified; sorting gives callers a stable one.
  std::ranges::sort(due);
  return due;
}

void InstallBackoff::Installed(int64_t version, int64_t at) {
  Succeeded(version);
  installed_at_[version] = at;
}

std::optional<int64_t> InstallBackoff::InstalledAt(int64_t version) const {
  auto found = installed_at_.find(version);
  if (found == installed_at_.end()) return std::nullopt;
  return found->second;
}

}  // namespace miners
