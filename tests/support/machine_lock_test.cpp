// The machine-wide lock of the tests: one holder at a time, and no file left
// behind once it is let go.
#include "tests/support/machine_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

std::filesystem::path LockFile(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("tolvane-test-" + name + ".lock");
}

TEST(MachineLockTest, LeavesNoFileBehind) {
  const std::string name = "lock-test-" + std::to_string(::getpid());
  {
    MachineLock lock(name);
    EXPECT_TRUE(std::filesystem::exists(LockFile(name)));
  }
  EXPECT_FALSE(std::filesystem::exists(LockFile(name)));
}

// Holders that remove the file as they let go still take turns: one that
// waited on the removed file does not hold the lock beside one that took
// the new file.
TEST(MachineLockTest, HoldersTakeTurnsWhileTheFileComesAndGoes) {
  const std::string name = "lock-turns-" + std::to_string(::getpid());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        MachineLock lock(name);
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(LockFile(name)));
}

}  // namespace
}  // namespace testing_support
