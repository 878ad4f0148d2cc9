#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// When something whose try failed for a reason outside the daemon (a host
// that did not answer, a full disk) may be tried again: a minute after the
// first failure, each further one twice as long as the one before, up to an
// hour, counted from the end of the failed try. A success forgets the
// failures. Held in memory, so a restart forgets them too. For the main
// task alone.

namespace miners {

class Backoff {
 public:
  // Milliseconds to wait from `now` before `key` may be tried; 0 when it
  // may be tried now.
  int64_t WaitLeft(int64_t key, int64_t now) const;
  // A try of `key` that ended at `ended_at` failed for `reason`.
  void Failed(int64_t key, int64_t ended_at, std::string reason = "");
  void Succeeded(int64_t key);
  // Why the latest try of `key` failed; empty when it has no failure.
  std::string Reason(int64_t key) const;
  // The keys with failures whose wait is over at `now`, ascending.
  std::vector<int64_t> Due(int64_t now) const;

 private:
  struct Tries {
    int failures = 0;
    int64_t next_try = 0;
    std::string reason;
  };
  std::unordered_map<int64_t, Tries> tries_;
};

// The back-off of miner versions' installs, which also remembers when this
// run last installed each version: a program that vanishes soon after its
// install was removed by something on the machine.
class InstallBackoff : public Backoff {
 public:
  // The install of `version` succeeded at `at`.
  void Installed(int64_t version, int64_t at);
  std::optional<int64_t> InstalledAt(int64_t version) const;

 private:
  std::unordered_map<int64_t, int64_t> installed_at_;
};

}  // namespace miners
